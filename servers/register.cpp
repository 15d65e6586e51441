// The server and handler classes: subclasses of the interpreter's socketserver classes.
#include "core/py_boundary.hpp"
#include "core/py_classes.hpp"
#include "core/registry.hpp"
#include "servers/mgmt_server.hpp"

namespace vexa {

namespace {

py::object bind_class(py::module_ &m, const char *name, py::tuple bases, py::dict attrs) {
    py::object cls = make_class("vexa_core", name, bases, attrs);
    m.attr(name) = cls;
    return cls;
}

py::object make_server_class(py::module_ &m, const char *name, int backlog) {
    py::object socketserver = py::module_::import("socketserver");
    py::dict attrs;
    attrs["allow_reuse_address"] = true;
    attrs["request_queue_size"] = backlog;
    return bind_class(
        m, name,
        py::make_tuple(socketserver.attr("ThreadingMixIn"), socketserver.attr("TCPServer")), attrs);
}

py::object make_handler_class(py::module_ &m, const char *name) {
    py::object socketserver = py::module_::import("socketserver");
    return bind_class(m, name, py::make_tuple(socketserver.attr("BaseRequestHandler")), py::dict());
}

} // namespace

void register_servers(py::module_ &m) {
    // Each handler class exists before the server class whose constructor defaults to it.
    make_handler_class(m, "OpenAPIHandler");
    make_server_class(m, "OpenAPIServer", 16384);
    make_handler_class(m, "MLHandler");
    make_server_class(m, "MLServer", 64);
    make_handler_class(m, "MGMTHandler");
    make_server_class(m, "MGMTServer", 4096);
    define_mgmt_classes(m.attr("MGMTServer"), m.attr("MGMTHandler"));
}

} // namespace vexa
