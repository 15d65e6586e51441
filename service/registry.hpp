// The vexa module's contents: the names it takes from vexa_core, and main.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

void register_service(py::module_ &m);

} // namespace vexa
