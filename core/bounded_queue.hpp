// A queue of the manager process that never grows past its bound and never makes a producer wait.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The manager class of the service: the standard one, which can also serve a "BoundedQueue":
// a queue.Queue whose put never blocks. A put into a full queue drops the item and counts it;
// take_dropped() returns that count and starts it again from 0; take(count) returns up to `count`
// items (all without a count) in queue order at once, without waiting. Made without a bound
// (maxsize 0), it never drops. Everything else is queue.Queue's.
py::object service_manager_class();

} // namespace vexa
