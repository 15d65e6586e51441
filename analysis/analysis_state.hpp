// The state of one per-request analysis, shared by its steps (zone pass, false positives,
// verdict), and the small Python operations those steps need with the interpreter's semantics.
#pragma once

#include "core/py_boundary.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vexa {

struct Analysis {
    // The call's parameters.
    py::object request;
    py::object jdata;
    py::object vhost;
    py::object request_id;
    py::object kw_resp_3;
    py::object kw_resp_4;
    py::object ml_vhost;
    py::object rf;
    py::object vect;
    py::object analysis_mode;
    py::object openapi_schemas_data;
    py::object log;
    py::object debug_value; // passed on to the routines called, as received
    bool debug = false;

    // Working state of the run.
    py::object dv_data_df{};
    py::object openapi_attack_data = py::str("");
    int ml_r = 0;
    std::vector<std::pair<py::str, int>> ml_rd{}; // zone -> 0/1, in zone order
    py::object mz{};
    py::object orig_jdata{};
    py::object boundary = py::str("");
    py::list dv_mz_list{};
    // Set once a result line has left: no second answer may follow it.
    bool answered = false;
};

// Distinct items in first-seen order; `skip_false` also drops empty/false items.
py::list distinct(py::handle items, bool skip_false);

// sep.join(items) and text.split(sep), with the interpreter's str methods.
py::str join(const char *sep, py::handle items);
py::list split(py::handle text, const char *sep);

} // namespace vexa
