// The server and handler classes: subclasses of the interpreter's socketserver classes.
#include "core/constants.hpp"
#include "core/py_boundary.hpp"
#include "core/py_classes.hpp"
#include "core/registry.hpp"
#include "servers/analysis_children.hpp"
#include "servers/mgmt_server.hpp"
#include "servers/ml_handler.hpp"
#include "servers/openapi_handler.hpp"
#include "servers/server_classes.hpp"

namespace vexa {

namespace {

py::object bind_class(py::module_ &m, const char *name, py::tuple bases, py::dict attrs) {
    py::object cls = make_class("vexa_core", name, bases, attrs);
    m.attr(name) = cls;
    return cls;
}

// `timeout` only bounds the standard single-request wait, which serve_forever does not use.
py::object make_server_class(py::module_ &m, const char *name, int backlog,
                             py::object timeout = py::none()) {
    py::object socketserver = py::module_::import("socketserver");
    py::dict attrs;
    attrs["allow_reuse_address"] = true;
    attrs["request_queue_size"] = backlog;
    if (!timeout.is_none())
        attrs["timeout"] = timeout;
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
    m.attr("ad_response_timeout") = ad_response_timeout;

    // Each handler class exists before the server class whose constructor defaults to it.
    py::object openapi_handler = make_handler_class(m, "OpenAPIHandler");
    def_method(openapi_handler, "handle", &openapi_handle);
    py::object openapi_server = make_server_class(m, "OpenAPIServer", openapi_server_backlog);
    define_openapi_server(openapi_server, openapi_handler);

    prepare_analysis_children();
    py::object ml_handler = make_handler_class(m, "MLHandler");
    def_method(ml_handler, "handle", &ml_handle);
    py::object ml_server =
        make_server_class(m, "MLServer", ml_server_backlog, py::int_(ad_response_timeout));
    define_ml_server(ml_server, ml_handler);

    make_handler_class(m, "MGMTHandler");
    make_server_class(m, "MGMTServer", mgmt_server_backlog, py::int_(ad_response_timeout));
    define_mgmt_classes(m.attr("MGMTServer"), m.attr("MGMTHandler"));
}

} // namespace vexa
