// The main program's watch on the manager process, where the namespace and the queues that every
// process of the service shares live. Without it the ML and OpenAPI ports serve nothing (each
// request reads the namespace) and every entry's event is lost, while the management port still
// answers: a service that looks alive. A new manager cannot take its place: the helpers, their
// children and every proxy hold the old one's address, and what it held (the schema table, the
// queued events and DV records) is gone with it. So its end ends the service at once, with one
// entry and a non-zero exit, after the restart order the service gives when new models arrive:
// whichever the service manager acts on, the service starts anew with every shared object made
// again.
#pragma once

#include "service/service_state.hpp"

namespace vexa {

// Starts the watch, on a thread of its own; the logging frame must exist.
void watch_manager(ServiceState &state);

// The service is stopping and shuts the manager down itself: its end is no longer watched.
void stop_watching_manager();

} // namespace vexa
