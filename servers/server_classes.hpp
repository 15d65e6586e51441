// Constructors of the servers.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Each binds `__init__` on the server class, with `handler_cls` as the default handler class.
void define_openapi_server(py::object server_cls, py::object handler_cls);
void define_ml_server(py::object server_cls, py::object handler_cls);

// Caps the connections that `server_cls` handles at once at its class attribute `connection_cap`
// (set here to `cap`; read when a server is built): accepting waits while the cap is reached.
void bound_connections(py::object server_cls, int cap);

// The TCP server's own constructor, which every server ends with: socket, address reuse, bind and
// listen with the class backlog; on a failure it closes the socket and the error reaches the
// caller. Before it, the server's connection slots are made from its `connection_cap`.
void listen_on(py::handle self, py::object host, py::object port, py::object handler_class);

} // namespace vexa
