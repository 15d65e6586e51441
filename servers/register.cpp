// The server and handler classes: subclasses of the interpreter's socketserver classes, each
// given its `handle` or its constructor here.
#include "core/constants.hpp"
#include "core/py_boundary.hpp"
#include "core/py_classes.hpp"
#include "core/registry.hpp"
#include "servers/analysis_children.hpp"
#include "servers/analysis_helper.hpp"
#include "servers/analysis_image.hpp"
#include "servers/handler_threads.hpp"
#include "servers/mgmt_handler.hpp"
#include "servers/ml_handler.hpp"
#include "servers/openapi_handler.hpp"
#include "servers/server_classes.hpp"

namespace vexa {

namespace {

// The module attribute makes the class reachable from Python by name; the returned object is the
// one callers go on to add methods to with def_method.
py::object bind_class(py::module_ &m, const char *name, py::tuple bases, py::dict attrs) {
    py::object cls = make_class("vexa_core", name, bases, attrs);
    m.attr(name) = cls;
    return cls;
}

// `timeout` only bounds the standard single-request wait, which serve_forever does not use.
py::object make_server_class(py::module_ &m, const char *name, int backlog, int connection_cap,
                             py::object timeout = py::none()) {
    py::object socketserver = py::module_::import("socketserver");
    py::dict attrs;
    // These go into the class body because TCPServer's constructor, run by listen_on, reads them
    // while it binds and listens; setting them on a finished server would come too late.
    attrs["allow_reuse_address"] = true;
    attrs["request_queue_size"] = backlog;
    // Left out when None, so the class inherits the standard server's own value.
    if (!timeout.is_none())
        attrs["timeout"] = timeout;
    // ThreadingMixIn comes first so that its methods win over TCPServer's; those defined below on
    // the class itself win over both.
    py::object cls = bind_class(
        m, name,
        py::make_tuple(socketserver.attr("ThreadingMixIn"), socketserver.attr("TCPServer")), attrs);
    // listen_on sizes each server's slot semaphore from this attribute, so it must be in place
    // before an instance is constructed.
    py::setattr(cls, "connection_cap", py::int_(connection_cap));
    // get_request takes a slot and shutdown_request gives it back, so the two belong together:
    // with only the first, the slots would run out.
    def_method(cls, "get_request", &capped_get_request);
    def_method(cls, "shutdown_request", &capped_shutdown_request, "request"_a);
    def_method(cls, "service_actions", &take_waiting_connections);
    def_method(cls, "process_request", &start_handler_thread, "request"_a, "client_address"_a);
    def_method(cls, "server_close", &capped_server_close);
    return cls;
}

// The body is empty: until the caller defines `handle`, the class has BaseRequestHandler's, which
// does nothing.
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
    py::object openapi_server =
        make_server_class(m, "OpenAPIServer", openapi_server_backlog, openapi_connection_cap);
    // The default is bound here as the class object itself, so rebinding the module's
    // OpenAPIHandler name later does not change it.
    def_method(openapi_server, "__init__", &openapi_server_init, "key"_a, "sys_proxy"_a,
               "api_proxy"_a, "headers"_a, "api_server_host"_a, "api_server_port"_a, "log"_a,
               "debug"_a, "handler_class"_a = openapi_handler);

    prepare_analysis_children();
    m.def("start_analysis_image", &start_analysis_image, "log"_a);
    py::object ml_handler = make_handler_class(m, "MLHandler");
    def_method(ml_handler, "handle", &ml_handle);
    py::object ml_server = make_server_class(m, "MLServer", ml_server_backlog, ml_connection_cap,
                                             py::int_(ad_response_timeout));
    def_method(ml_server, "__init__", &ml_server_init, "is_predicting"_a, "models_vh"_a, "rf"_a,
               "vect"_a, "mlvh_list"_a, "key"_a, "set_dv_data_uri"_a, "sys_proxy"_a, "api_proxy"_a,
               "headers"_a, "ml_server_host"_a, "ml_server_port"_a, "req_tmp_dir"_a, "log"_a,
               "debug"_a, "handler_class"_a = ml_handler);
    // Replaces the server_close that make_server_class installed, so it has to come after that
    // call. ml_server_close still runs the capped close first, so handler threads are waited for
    // before the analysis children are stopped.
    def_method(ml_server, "server_close", &ml_server_close);

    py::object mgmt_handler = make_handler_class(m, "MGMTHandler");
    def_method(mgmt_handler, "handle", &mgmt_handle);
    py::object mgmt_server = make_server_class(m, "MGMTServer", mgmt_server_backlog,
                                               mgmt_connection_cap, py::int_(ad_response_timeout));
    def_method(mgmt_server, "__init__", &mgmt_server_init, "key"_a, "geo_token"_a, "sys_proxy"_a,
               "headers"_a, "mgmt_server_host"_a, "mgmt_server_port"_a, "log"_a, "debug"_a,
               "handler_class"_a = mgmt_handler);

    remember_module_at_import(m);
}

} // namespace vexa
