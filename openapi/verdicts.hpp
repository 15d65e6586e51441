// The verdict of one check as the routines hand it over.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// [True], or [False, description].
py::list pass_verdict();
py::list fail_verdict(py::handle description);
bool verdict_passed(py::handle verdict);
py::object verdict_description(py::handle verdict);

// A finding: the tag ("method#", "path#", "<zone>#") and the Base64 of the description's UTF-8
// bytes.
py::object make_finding(py::handle tag, py::handle description);

} // namespace vexa
