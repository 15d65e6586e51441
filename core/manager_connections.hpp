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

// The calling thread's connection (or a kept idle one), taken from the thread for an analysis
// child to use; None when there is neither. A fresh child would otherwise open a connection of
// its own per request, which the manager accepts and authenticates one at a time: under load the
// children queue there.
py::object lend_manager_connection();

// The lent connection back from the child: the thread's again when the child finished its calls
// (`intact`), closed otherwise, as a call may have been cut off halfway.
void take_back_manager_connection(py::object connection, bool intact);

// In an analysis child: the descriptor of a lent connection becomes this process's connection.
void adopt_manager_connection(int fd);

} // namespace vexa
