// The port probe and the HTTP session factory.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

bool bind_socket(py::object host, py::object port, py::object log);

// A session of the HTTP client through which every exchange of the service goes. Only what a
// caller passes with a request applies (nothing from the environment), and two rules hold for
// every request it sends:
// - the time-out bounds the whole exchange, connect, headers and body against one clock: a peer
//   that drips its answer is cut off when the time is up, and the request fails with the HTTP
//   client's Timeout;
// - no redirect is followed: the credentials a request carries (the key as a cookie or in its
//   body, a token in its query) never reach an address the caller did not name. A redirecting
//   answer fails the request.
py::object init_session();

// Makes the session's classes once, and has the exchanges' watchdog stopped at exit (called at
// import).
void prepare_network();

} // namespace vexa
