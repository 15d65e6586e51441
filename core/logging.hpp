// log_processing: the one logging call. One log entry, then one event record on q_ec.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Never raises: a failure to log or to queue the record is printed through the interpreter.
void log_processing(py::object log, py::object level, py::object category, py::object description);

} // namespace vexa
