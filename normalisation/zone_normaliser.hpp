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

// Runs url_normalize once, so that a process forking analysis children has its expressions
// compiled (it compiles them at its first call, 1-2.5 ms). Logs nothing, whatever happens.
void warm_zone_normaliser();

} // namespace vexa
