// One zone of a request record to the text the behavioural models read.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The zone's distinct, non-empty finished items, sorted case-insensitively and joined by CR LF.
// Raises when a step outside the guarded stages fails.
py::str req_data_normalization(py::object z, py::object data, py::object boundary, py::object log,
                               py::object debug);

// Looks up the URL normaliser once (called at import).
void prepare_zone_normaliser();

} // namespace vexa
