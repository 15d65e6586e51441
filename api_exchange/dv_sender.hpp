// The upload of request records to DV, and the publication of the exported false-positive table.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Uploads each record of data_list in order, one at a time; a refused upload is sent again after
// a pause until DV takes it. Never raises: every failure is logged.
void dv_sender(py::object data_list, py::object set_dv_data_uri, py::object api_proxy,
               py::object headers, py::object cookie, py::object log, py::object debug);

// Makes the table the one that every analysis started from now on reads (ns.dv_data_df).
void update_dv_data_df(py::object dv_data_df);

} // namespace vexa
