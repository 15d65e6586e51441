// Compiles one decoded OpenAPI document into the per-path, per-method, per-zone schemas that a
// request is validated against.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The compiled schema of the document: path template -> upper-cased method -> zone -> entry,
// zones in the order uri, args, body, cookie, header, empty ones left out. Works on `schema`
// in place. Never raises for ordinary errors: what was recorded before a failure is returned.
py::dict openapi_schema_processing(py::object schema, py::object log);

} // namespace vexa
