// The format checks of request values: the library's, with the integer formats checked by their
// ranges, the floating formats met by whole numbers and binary met by text.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// A JSON number: an int or a float, never a truth value.
bool is_number(py::handle v);

// A copy of `library_checker` with our formats.
py::object ranged_format_checker(py::handle library_checker);

} // namespace vexa
