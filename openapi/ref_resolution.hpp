// Local references of an OpenAPI document: walking a key list down the document, and resolving
// a reference text to its target, prepared for validation, inside the same document.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The value that the keys reach from `schema`, or an empty mapping (logged) when the walk fails.
py::object openapi_object_processing(py::object schema, py::object path, py::object log);

// The document's own target object of `ref`, its "description" members removed and the
// references of its properties (and of their "items") replaced by their targets; an empty
// mapping (logged) on failure. Never raises for ordinary errors.
py::object openapi_ref_processing(py::object schema, py::object ref, py::object log);

} // namespace vexa
