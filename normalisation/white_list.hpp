// Values whose shape is harmless by construction: a model's attack verdict on them is set aside.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// True when `data` (one value of zone `z`) is white-listed. Raises for a value that is not text.
bool is_wl_zone(py::object data, py::object z);

// Compiles the white-list table (called at import).
void prepare_white_list();

} // namespace vexa
