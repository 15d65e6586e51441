#include "core/network.hpp"

namespace vexa {

namespace {

constexpr const char *msg_binding_socket_failed =
    "An error occurred while binding the socket to {}:{}: {}";

// Closes the probe socket however the bind ends, also when an error escapes to the caller.
struct ClosingSocket {
    py::object sock;
    ~ClosingSocket() {
        py::error_scope keep_pending_error;
        try {
            sock.attr("close")();
        } catch (...) {
        }
    }
};

} // namespace

bool bind_socket(py::object host, py::object port, py::object log) {
    py::object socket = py::module_::import("socket");
    ClosingSocket probe{socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"))};
    // The servers reuse their addresses; the probe must judge the address the same way.
    probe.sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
    try {
        probe.sock.attr("bind")(py::make_tuple(host, port));
        return true;
    } catch (py::error_already_set &e) {
        // Only the system's socket errors mean "not free now"; a bad port or type is the caller's.
        if (!e.matches(PyExc_OSError))
            throw;
        log_event(log, "error", "network", msg_binding_socket_failed, host, port, error_text(e));
        return false;
    }
}

py::object init_session() {
    py::object session = py::module_::import("requests").attr("Session")();
    // Only what a caller passes with a request applies: no proxies, .netrc or bundle from the
    // environment.
    session.attr("trust_env") = false;
    return session;
}

} // namespace vexa
