// core's routines, grouped by the header that declares them.
#include "core/py_boundary.hpp"

#include "core/directives.hpp"
#include "core/event_sender.hpp"
#include "core/failure_text.hpp"
#include "core/intake.hpp"
#include "core/json_framing.hpp"
#include "core/kept_objects.hpp"
#include "core/logging.hpp"
#include "core/model_files.hpp"
#include "core/network.hpp"
#include "core/registry.hpp"
#include "core/vhost_patterns.hpp"
#include "core/waiting_connections.hpp"

namespace vexa {

namespace {

// The framing's verdict on a whole byte string: "complete", "unfinished" or "invalid".
const char *json_framing_verdict(py::bytes data) {
    JsonFraming framing;
    framing.feed(std::string_view(data));
    switch (framing.verdict()) {
    case JsonFraming::Verdict::complete:
        return "complete";
    case JsonFraming::Verdict::unfinished:
        return "unfinished";
    default:
        return "invalid";
    }
}

} // namespace

void register_core(py::module_ &m) {
    // logging.hpp
    m.def("log_processing", &log_processing, "log"_a, "level"_a, "category"_a, "description"_a);
    m.attr("LogFileHandler") = make_log_file_handler_class();
    // event_sender.hpp
    m.def("send_log_to_event_collector", &send_log_to_event_collector, "event_status"_a, "url"_a,
          "key"_a, "uuid"_a, "headers"_a, "proxies"_a, "log"_a);
    // intake.hpp
    m.def("kw_socket_receiver", &kw_socket_receiver, "sock"_a);
    prepare_waiting_connections();
    m.def("is_json", &is_json, "data"_a);
    m.def("get_dyn_b64_v", &get_dyn_b64_v, "jdata"_a, "k"_a, "request_id"_a, "log"_a);
    // network.hpp
    m.def("bind_socket", &bind_socket, "host"_a, "port"_a, "log"_a);
    m.def("init_session", &init_session);
    // directives.hpp
    m.def("get_api_and_proxy", &get_api_and_proxy, "cur"_a, "s"_a, "log"_a);
    m.def("add_url_schema", &add_url_schema, "url"_a, "log"_a);
    // model_files.hpp
    m.def("load", &load, "fname"_a, "log"_a);
    // vhost_patterns.hpp
    m.def("vhost_normalization", &vhost_normalization, "vhost"_a, "log"_a);
    m.def("idna_vhost_list_normalization", &idna_vhost_list_normalization, "vhost"_a, "log"_a);
    m.def("vhosts_list_processing", &vhosts_list_processing, "vhosts_list"_a, "log"_a);

    // Stages bound for the tests only.
    m.def("_json_framing_verdict", &json_framing_verdict, "data"_a);
    m.def("_pattern_fits", &pattern_fits, "pattern"_a, "vhost"_a);

    // Built now, before any server thread or analysis child exists: children inherit them built.
    prepare_failure_text();
    prepare_network();
    prepare_vhost_patterns();
    prepare_model_files();
    space_runs();
}

} // namespace vexa
