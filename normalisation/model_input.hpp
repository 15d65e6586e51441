// The last touch on a zone's values before its vectoriser sees them.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// In "args" and "body", "+" becomes a space and white-space runs fold to one space (digit-only
// values stay); other zones pass unchanged. Returns data_list itself, or the copy taken on entry
// when a value cannot be handled at all.
py::object ai_data_normalization(py::object data_list, py::object z, py::object log,
                                 py::object debug);

} // namespace vexa
