// The locals that the stages of one req_data_normalization call share and hand over.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

struct ZoneWork {
    py::object z;    // zone name, "uri" already in place of "url"
    py::object data; // zone text as the stages leave it
    py::object log;
    bool debug = false;
    bool in_b64_zone = false;    // searched for Base64 (b64_zone, read once per call)
    bool in_kv_zone = false;     // split into key/value items (kv_zone, read once per call)
    py::list data_list;          // the zone's items before the per-item stage
    bool is_b64_decoded = false; // set once the path or the JSON body has been decoded item by item
    py::object json_document;    // the JSON body as the shape test read it, when it kept it
};

} // namespace vexa
