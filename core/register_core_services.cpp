/*
 * Binds core's routines for event sending, intake, network, directives, model files and vhost
 * patterns as functions of the given module, under their C++ names. It only defines them and calls
 * none of the prepare functions itself.
 */
#include "core/directives.hpp"
#include "core/event_sender.hpp"
#include "core/intake.hpp"
#include "core/model_files.hpp"
#include "core/network.hpp"
#include "core/registry.hpp"
#include "core/vhost_patterns.hpp"

namespace vexa {

void register_core_services(py::module_ &m) {
    // The names follow the order of the C++ parameters and let Python callers pass keywords, so
    // renaming one breaks such calls. None has a default, so a call must supply each argument.
    m.def("send_log_to_event_collector", &send_log_to_event_collector, py::arg("event_status"),
          py::arg("url"), py::arg("key"), py::arg("uuid"), py::arg("headers"), py::arg("proxies"),
          py::arg("log"));
    m.def("kw_socket_receiver", &kw_socket_receiver, py::arg("sock"));
    m.def("is_json", &is_json, py::arg("data"));
    m.def("get_dyn_b64_v", &get_dyn_b64_v, py::arg("jdata"), py::arg("k"), py::arg("request_id"),
          py::arg("log"));
    m.def("bind_socket", &bind_socket, py::arg("host"), py::arg("port"), py::arg("log"));
    m.def("init_session", &init_session);
    m.def("get_api_and_proxy", &get_api_and_proxy, py::arg("cur"), py::arg("s"), py::arg("log"));
    m.def("add_url_schema", &add_url_schema, py::arg("url"), py::arg("log"));
    m.def("load", &load, py::arg("fname"), py::arg("log"));
    m.def("vhost_normalization", &vhost_normalization, py::arg("vhost"), py::arg("log"));
    m.def("idna_vhost_list_normalization", &idna_vhost_list_normalization, py::arg("vhost"),
          py::arg("log"));
    m.def("vhosts_list_processing", &vhosts_list_processing, py::arg("vhosts_list"),
          py::arg("log"));
}

} // namespace vexa
