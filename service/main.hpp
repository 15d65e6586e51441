// main: the service's main program, its phases in the order they run.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Gives false when start-up cannot go on (configuration rejected, no WAF API base URL); otherwise
// it runs the supervision loop and does not return. An error that ends it is logged first.
py::object service_main();

} // namespace vexa
