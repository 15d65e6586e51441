// Constructors of the servers.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The servers' constructors (`__init__`): each keeps its settings as `_` attributes of the server,
// then binds and listens (listen_on) with `handler_class`, by default the port's handler class.
void openapi_server_init(py::object self, py::object key, py::object sys_proxy,
                         py::object api_proxy, py::object headers, py::object api_server_host,
                         py::object api_server_port, py::object log, py::object debug,
                         py::object handler_class);
void ml_server_init(py::object self, py::object is_predicting, py::object models_vh, py::object rf,
                    py::object vect, py::object mlvh_list, py::object key,
                    py::object set_dv_data_uri, py::object sys_proxy, py::object api_proxy,
                    py::object headers, py::object ml_server_host, py::object ml_server_port,
                    py::object req_tmp_dir, py::object log, py::object debug,
                    py::object handler_class);

void mgmt_server_init(py::object self, py::object key, py::object geo_token, py::object sys_proxy,
                      py::object headers, py::object mgmt_server_host, py::object mgmt_server_port,
                      py::object log, py::object debug, py::object handler_class);

// The servers' server_close: the standard close, then the wait for the handler threads; the ML
// server's then ends the analysis children's helpers.
void capped_server_close(py::object self);
void ml_server_close(py::object self);

// The TCP server's own constructor, which every server ends with: socket, address reuse, bind and
// listen with the class backlog; on a failure it closes the socket and the error reaches the
// caller. Before it, the server's connection slots are made from its `connection_cap`.
void listen_on(py::handle self, py::object host, py::object port, py::object handler_class);

// `get_request` and `shutdown_request` of a server whose connections are capped at its
// `connection_cap`: at the cap the connection silent longest without its whole message is closed
// for the new one, else accepting waits; each accepted connection gives its slot back when it is
// shut down.
py::object capped_get_request(py::object self);
void capped_shutdown_request(py::object self, py::object request);

// The servers' service_actions: every connection waiting in the listen backlog that can have a
// slot at once is taken, each handled on its own thread. It relies on the standard servers' private
// _handle_request_noblock, the one step of their accept loop (checked by
// tests/test_interpreter_internals.py).
void take_waiting_connections(py::object self);

} // namespace vexa
