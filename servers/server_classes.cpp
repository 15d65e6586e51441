#include "servers/server_classes.hpp"

#include "core/py_classes.hpp"
#include "servers/analysis_children.hpp"

namespace vexa {

void listen_on(py::handle self, py::object host, py::object port, py::object handler_class) {
    py::module_::import("socketserver")
        .attr("TCPServer")
        .attr("__init__")(self, py::make_tuple(host, port), handler_class);
}

namespace {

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

// The standard close (which waits for the handler threads), then the end of the helper.
void ml_server_close(py::object self) {
    py::module_::import("socketserver").attr("ThreadingMixIn").attr("server_close")(self);
    stop_analysis_children(self);
}

} // namespace

void define_openapi_server(py::object server_cls, py::object handler_cls) {
    def_method(server_cls, "__init__", &openapi_server_init, "key"_a, "sys_proxy"_a, "api_proxy"_a,
               "headers"_a, "api_server_host"_a, "api_server_port"_a, "log"_a, "debug"_a,
               "handler_class"_a = handler_cls);
}

void define_ml_server(py::object server_cls, py::object handler_cls) {
    def_method(server_cls, "__init__", &ml_server_init, "is_predicting"_a, "models_vh"_a, "rf"_a,
               "vect"_a, "mlvh_list"_a, "key"_a, "set_dv_data_uri"_a, "sys_proxy"_a, "api_proxy"_a,
               "headers"_a, "ml_server_host"_a, "ml_server_port"_a, "req_tmp_dir"_a, "log"_a,
               "debug"_a, "handler_class"_a = handler_cls);
    def_method(server_cls, "server_close", &ml_server_close);
}

} // namespace vexa
