// multipart/form-data bodies: the boundary from the header block, and the body cut into parts.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The boundary of the one multipart/form-data Content-Type in the header text, or "" (none, or
// several). Never raises: errors are logged and give "".
py::object is_boundary(py::object headers, py::object log);

// The non-empty parts of the body, each trimmed; the text itself when the boundary is empty or
// every piece was a bare line break. Arguments that are not texts raise.
py::object get_boundary_data(py::object data, py::object boundary);

// Compiles the boundary expression (called at import).
void prepare_multipart();

} // namespace vexa
