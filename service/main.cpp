// main: the logging frame, the start values, then the phases in the order they run.
#include "service/main.hpp"

#include "core/failure_text.hpp"
#include "core/process_limits.hpp"
#include "core/scoped.hpp"
#include "service/configuration.hpp"
#include "service/endpoints.hpp"
#include "service/layout.hpp"
#include "service/logging_frame.hpp"
#include "service/manager_watch.hpp"
#include "service/service_constants.hpp"
#include "service/signals.hpp"
#include "service/startup.hpp"

#include <exception>

namespace vexa {

constexpr const char *msg_stopped = "Kelvora AI VEXA stopped on an error: {}";

namespace {

void set_path_start_values(ServiceState &s) {
    s.uuid_file = rooted(machine_id_path);
    s.os_release = rooted(os_release_path);
    s.conf_base_dir = rooted(conf_base_path);
}

// The settings of the service come from its environment; they are never logged.
py::object setting(const char *name) {
    return member_or(py::module_::import("os").attr("environ"), name, py::str(""));
}

// A size in bytes: a positive whole number, the default when unset or not one.
py::object size_setting(const char *name, long long fallback) {
    py::object text = setting(name);
    if (truthy(text.attr("isdigit")()) && truthy(text.attr("isascii")())) {
        py::int_ value(text);
        if (py_compare(value, py::int_(0), Py_GT))
            return value;
    }
    return py::int_(fallback);
}

void set_other_start_values(ServiceState &s) {
    s.key = setting(key_env);
    s.geo_token = setting(geo_token_env);
    s.models_max_bytes = size_setting(models_max_bytes_env, models_max_bytes_default);
    s.debug = py::bool_(false);
    s.rf = py::list();
    s.vect = py::list();
    s.mlvh_list = py::list();
    s.models_vh = py::list();
    s.models_dict = py::dict();
    s.models_list = py::list();
    s.get_vhosts_uri = py::str("");
    s.get_models_uri = py::str("");
    s.is_predicting = py::bool_(false);
    s.dv_hash_last = py::str("");
    s.dyn_wl_hash = py::str("");
    s.dyn_bl_hash = py::str("");
    s.dyn_erl_hash = py::str("");
    s.dyn_openapi_hash = py::str("");
    s.dyn_settings_hash = py::str("");
    s.openapi_schemas_hash = py::str("");
    s.openapi_schemas_data = py::dict();
    s.nginx_hash = py::str("");
    s.nginx_vhost_hash = py::str("");
    s.nginx_upstream_hash = py::str("");
    s.nginx_dhparam_hash = py::str("");
    s.nginx_certificate_hash = py::str("");
    s.event_status = py::bool_(false);
    s.ohl_loop_int = py::int_(hourly_period);
    s.ohl_btime = py::int_(py::module_::import("time").attr("time")());
}

// The phases after the logging frame up to the servers. False where start-up cannot go on.
bool set_up(ServiceState &s) {
    set_path_start_values(s);
    detect_system(s);
    set_other_start_values(s);
    prepare_layout(s);
    if (!read_service_configuration(s))
        return false;
    read_waf_configuration(s);
    return form_endpoints(s);
}

bool run_phases(ServiceState &s) {
    if (!set_up(s))
        return false;
    start_servers(s);
    supervision_loop(s);
    return true;
}

// Every value start-up has set, under its name.
py::dict state_values(const ServiceState &s) {
    py::dict d;
#define VEXA_STATE_VALUE(name)                                                                     \
    if (s.name)                                                                                    \
        d[#name] = s.name;
    VEXA_SERVICE_STATE_FIELDS(VEXA_STATE_VALUE)
#undef VEXA_STATE_VALUE
    return d;
}

// An error that ends main is the operator's only clue why the service stopped: it goes to the log
// (with any credential in its text masked) before it leaves main.
void log_stop(ServiceState &s, py::handle text) {
    silently([&] { log_event(s.log, "fatal", "os", msg_stopped, masked(text)); });
    silently([&] { flush_log(s); });
}

} // namespace

py::object service_main() {
    raise_open_file_limit();
    ServiceState s;
    build_logging_frame(s);
    watch_manager(s);
    SignalWatch signals(s);
    bool went_on = false;
    try {
        went_on = run_phases(s);
    } catch (py::error_already_set &e) {
        log_stop(s, error_text(e));
        throw;
    } catch (const std::exception &e) {
        log_stop(s, py::str(e.what()));
        throw;
    }
    flush_log(s);
    if (!went_on)
        return py::bool_(false);
    return py::none();
}

py::object start_up_state(bool with_models) {
    ServiceState s;
    build_logging_frame(s);
    AtExit take_down([&] { take_down_logging_frame(s); });
    if (!set_up(s))
        return py::bool_(false);
    if (with_models)
        load_models(s);
    return state_values(s);
}

} // namespace vexa
