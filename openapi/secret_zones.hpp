// Cookies and headers carry session identifiers and credentials: messages about these zones
// name the parameters and never show their values.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

bool zone_holds_secrets(py::handle z);
// The names of a mapping as a list; for anything else only the kind of value.
py::object names_only(py::handle values);

} // namespace vexa
