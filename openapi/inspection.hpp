// One request against the OpenAPI schema of its host: the schema from the cache or the
// selection, the request view built from the record, then the request validation.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The finding of the request validation, or "" (no schema for the host, or a failure). Raises
// only when reading the cache or selecting the schema raises.
py::object openapi_inspection(py::object openapi_schemas_data, py::object jdata, py::object vhost,
                              py::object request_id, py::object log, py::object debug);

} // namespace vexa
