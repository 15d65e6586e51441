#include "service/endpoints.hpp"

#include "core/failure_text.hpp"
#include "service/logging_frame.hpp"

namespace vexa {

constexpr const char *msg_no_base_url = "Kelvora WAF API URL is not set in {}";
constexpr const char *msg_base_url = "Kelvora WAF API Base URL: {}";
constexpr const char *msg_sys_proxy = "System proxy server: {}";
constexpr const char *msg_api_proxy = "API proxy server: {}";

namespace {

// Both members set: a map with empty members is the explicit no-proxy setting.
bool proxy_configured(py::handle proxy) {
    if (!truthy(proxy))
        return false;
    return truthy(member_or(proxy, "http", py::none())) &&
           truthy(member_or(proxy, "https", py::none()));
}

void log_proxy(ServiceState &s, const char *message, py::handle proxy) {
    if (!proxy_configured(proxy))
        return;
    // A proxy URL may carry a user name and password: they stay out of the log and the events.
    log_event(s.log, "info", "settings", message, masked(member_or(proxy, "http", py::none())));
}

} // namespace

py::object endpoint_url(const ServiceState &s, const char *path) {
    // The normaliser drops the empty path segment of a base that ends in "/".
    return py::module_::import("url_normalize")
        .attr("url_normalize")(py::str(s.api_uri) + py::str(path));
}

bool form_endpoints(ServiceState &s) {
    if (!truthy(s.api_uri) || py_equal(s.api_uri, "none")) {
        log_event(s.log, "fatal", "settings", msg_no_base_url, s.kwaf_conf_file);
        restart_procedure(s);
        return false;
    }
    log_event(s.log, "info", "settings", msg_base_url, s.api_uri);

    s.get_openapi_base_uri = endpoint_url(s, "/get_openapi_");
    s.set_dv_data_uri = endpoint_url(s, "/set_dv_data_uri");
    s.get_dv_data_uri = endpoint_url(s, "/get_dv_data_uri");
    s.get_dv_hash_uri = endpoint_url(s, "/get_dv_hash_uri");
    s.get_nginx_status_uri = endpoint_url(s, "/nginx/get_status");
    s.get_event_status_uri = endpoint_url(s, "/get_event_status");
    s.set_event_uri = endpoint_url(s, "/set_event");

    log_proxy(s, msg_sys_proxy, s.sys_proxy);
    log_proxy(s, msg_api_proxy, s.api_proxy);

    s.get_vhosts_uri = endpoint_url(s, "/get_vhosts_list");
    s.get_models_uri = endpoint_url(s, "/get_models_uri");
    return true;
}

} // namespace vexa
