// The OpenAPI schema bundle: reading it into the compiled schema table, and publishing a table
// to the shared namespace.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Schema name -> compiled schema for every record of the bundle text, in first-seen order.
// Logs and returns the table built so far on any failure; never raises for ordinary errors.
py::dict openapi_schemas_processing(py::object data, py::object log);

// Empties the per-host cache and puts the table in force, both under openapi_schemas_lock.
// Failures propagate; the lock is released first.
void update_openapi_schemas_data(py::object openapi_schemas_data);

} // namespace vexa
