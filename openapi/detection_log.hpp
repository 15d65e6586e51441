// The log entry of a detected anomaly.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// With debug on, the detection of an anomaly (a finding's description) at level "error".
void log_detection(py::handle log, py::handle debug, py::handle request_id, py::handle description);

} // namespace vexa
