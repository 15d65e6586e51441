// The connections of this process to the service's manager: one per thread while the thread uses
// a proxy, and kept for the next thread once a request's thread is done with it.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Gives the manager's proxies their per-thread connections (see the .cpp), before the first proxy.
void install_proxy_connections(py::handle manager);

// Called where a request's thread has finished its work: the manager connection it holds, if
// any, waits for the next thread instead of being closed with this one. Only at such a point is
// no reply still on its way over it.
void release_manager_connection();

} // namespace vexa
