#include "servers/server_classes.hpp"

#include <poll.h>

#include <cerrno>

#include "core/constants.hpp"
#include "core/manager_connections.hpp"
#include "core/scoped.hpp"
#include "core/waiting_connections.hpp"
#include "servers/analysis_children.hpp"
#include "servers/handler_threads.hpp"

namespace vexa {

void listen_on(py::handle self, py::object host, py::object port, py::object handler_class) {
    py::setattr(
        self, "_connection_slots",
        py::module_::import("threading").attr("BoundedSemaphore")(self.attr("connection_cap")));
    py::module_::import("socketserver")
        .attr("TCPServer")
        .attr("__init__")(self, py::make_tuple(host, port), handler_class);
}

// A connection is accepted only with a slot. At the cap, the connection silent longest that has
// not sent its whole message is closed and its slot is the new one's (waiting_connections.hpp): a
// port is never held by idle peers, while its threads and descriptors stay bounded (the cap, and
// a few dozen more that are ending). When every held connection has its message, the next ones
// wait in the listen backlog, costing neither a thread nor a descriptor here. The wait for a slot
// is short so that the accept loop still sees a shutdown: without a slot the accept is skipped as
// a failed one, and the loop polls again.
py::object capped_get_request(py::object self) {
    py::object slots = self.attr("_connection_slots");
    bool slot = truthy(slots.attr("acquire")("blocking"_a = false)) ||
                close_longest_silent(self, closing_connections_max);
    if (!slot && !truthy(slots.attr("acquire")("timeout"_a = connection_slot_wait_s)))
        raise_error(PyExc_OSError, py::make_tuple(EAGAIN, "connection cap reached"));
    AtExit freed([&] { slots.attr("release")(); });
    py::tuple accepted =
        py::module_::import("socketserver").attr("TCPServer").attr("get_request")(self);
    connection_accepted(self, py::object(accepted[0]).attr("fileno")().cast<int>());
    freed.dismiss();
    return accepted;
}

// Every accepted connection ends here exactly once, whether its thread ran or never started.
void capped_shutdown_request(py::object self, py::object request) {
    // Before the close: the descriptor's number may be taken by the next accept right after it.
    bool holds_slot = true;
    silently([&] { holds_slot = connection_ended(request.attr("fileno")().cast<int>()); });
    AtExit freed([&] {
        if (holds_slot)
            self.attr("_connection_slots").attr("release")();
    });
    // The request is done, so no manager call of it still waits for its reply; kept before the
    // close, which ends the peer's wait for the answer.
    silently([] { release_manager_connection(); });
    py::module_::import("socketserver").attr("TCPServer").attr("shutdown_request")(self, request);
}

// service_actions, run by the accept loop after each of its waits: a burst of connections is
// taken while the loop holds the interpreter, each on a new thread, instead of one per wait, where
// every wait may cost the loop the interpreter's switch interval. Taken while the listening socket
// has one waiting and a slot is there without waiting (only this loop takes slots or closes
// connections for new ones, so what it finds now is still there at the accept); otherwise the
// loop's own wait handles the next one.
void take_waiting_connections(py::object self) {
    int listening = self.attr("fileno")().cast<int>();
    py::object slots = self.attr("_connection_slots");
    py::object handle_one = self.attr("_handle_request_noblock");
    for (int taken = 0; taken < accept_burst_max; ++taken) {
        pollfd waiting{listening, POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0)
            return;
        if (truthy(slots.attr("acquire")("blocking"_a = false)))
            slots.attr("release")();
        else if (!can_close_one(self, closing_connections_max))
            return;
        handle_one();
    }
}

void openapi_server_init(py::object self, py::object key, py::object sys_proxy,
                         py::object api_proxy, py::object headers, py::object api_server_host,
                         py::object api_server_port, py::object log, py::object debug,
                         py::object handler_class) {
    py::setattr(self, "_key", key);
    py::setattr(self, "_sys_proxy", sys_proxy);
    py::setattr(self, "_api_proxy", api_proxy);
    py::setattr(self, "_headers", headers);
    py::setattr(self, "_log", log);
    py::setattr(self, "_debug", debug);
    listen_on(self, api_server_host, api_server_port, handler_class);
}

void ml_server_init(py::object self, py::object is_predicting, py::object models_vh, py::object rf,
                    py::object vect, py::object mlvh_list, py::object key,
                    py::object set_dv_data_uri, py::object sys_proxy, py::object api_proxy,
                    py::object headers, py::object ml_server_host, py::object ml_server_port,
                    py::object req_tmp_dir, py::object log, py::object debug,
                    py::object handler_class) {
    py::setattr(self, "_is_predicting", is_predicting);
    py::setattr(self, "_models_vh", models_vh);
    py::setattr(self, "_rf", rf);
    py::setattr(self, "_vect", vect);
    py::setattr(self, "_mlvh_list", mlvh_list);
    py::setattr(self, "_key", key);
    py::setattr(self, "_set_dv_data_uri", set_dv_data_uri);
    py::setattr(self, "_sys_proxy", sys_proxy);
    py::setattr(self, "_api_proxy", api_proxy);
    py::setattr(self, "_headers", headers);
    py::setattr(self, "_req_tmp_dir", req_tmp_dir);
    py::setattr(self, "_log", log);
    py::setattr(self, "_debug", debug);
    listen_on(self, ml_server_host, ml_server_port, handler_class);
    // Last: the helper's children see the server as it is now, with its models.
    start_analysis_children(self);
}

void mgmt_server_init(py::object self, py::object key, py::object geo_token, py::object sys_proxy,
                      py::object headers, py::object mgmt_server_host, py::object mgmt_server_port,
                      py::object log, py::object debug, py::object handler_class) {
    py::setattr(self, "_key", key);
    py::setattr(self, "_geo_token", geo_token);
    py::setattr(self, "_sys_proxy", sys_proxy);
    py::setattr(self, "_headers", headers);
    py::setattr(self, "_log", log);
    py::setattr(self, "_debug", debug);
    listen_on(self, mgmt_server_host, mgmt_server_port, handler_class);
}

void capped_server_close(py::object self) {
    py::module_::import("socketserver").attr("ThreadingMixIn").attr("server_close")(self);
    join_handler_threads(self);
}

void ml_server_close(py::object self) {
    capped_server_close(self);
    stop_analysis_children(self);
}

} // namespace vexa
