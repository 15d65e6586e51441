// The request handler of the ML analysis port.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// MLHandler.handle: prepares the record, picks the models of its virtual host and runs the
// analysis in a child process that answers the WAF, or answers itself when none can run.
void ml_handle(py::object self);

} // namespace vexa
