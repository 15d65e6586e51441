// main: the service's main program, its phases in the order they run.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Gives false when start-up cannot go on (configuration rejected, no WAF API base URL); otherwise
// it runs the supervision loop and does not return. An error that ends it is logged first.
py::object service_main();

// For the tests: main's start-up up to the servers in a logging frame of its own, which is taken
// down afterwards. Gives the values it set as a mapping by name, or false where main returns false;
// with `with_models` it also obtains the host list and loads the model set.
py::object start_up_state(bool with_models);

} // namespace vexa
