#include "service/startup.hpp"

#include "core/scoped.hpp"
#include "service/service_constants.hpp"

namespace vexa {

constexpr const char *msg_mgmt_running = "Management Service Interface running on {}:{}";
constexpr const char *msg_schemas_failed = "An error occurred while loading data from {}: {}";
constexpr const char *msg_openapi_running = "OpenAPI inspection running on {}:{}";
constexpr const char *msg_models_failed =
    "An error occurred while loading models for virtual host {}: {}";
constexpr const char *msg_retrain = "Re-train the models for virtual host {}";
constexpr const char *msg_no_models = "Models have not been loaded";
constexpr const char *msg_models_refused =
    "The models for virtual host {} do not fit together and are not used: {}";
constexpr const char *msg_ml_running = "Kelvora AI VEXA running on {}:{}";

namespace {

// Waits until the address can be bound; bind_socket logs each refusal itself.
void wait_for_port(ServiceState &s, py::handle host, py::handle port) {
    py::object bind_socket = core_attr("bind_socket");
    while (!truthy(bind_socket(host, port, s.log)))
        wait_seconds(port_probe_pause);
}

// serve_forever on a thread of its own, never joined: the servers live as long as the process.
void serve_in_thread(py::handle server) {
    py::module_::import("threading")
        .attr("Thread")("target"_a = server.attr("serve_forever"))
        .attr("start")();
}

void start_management_server(ServiceState &s) {
    wait_for_port(s, s.mgmt_server_host, s.mgmt_server_port);
    s.mgmt_server =
        core_attr("MGMTServer")(s.key, s.geo_token, s.sys_proxy, s.headers, s.mgmt_server_host,
                                s.mgmt_server_port, s.log, s.debug, core_attr("MGMTHandler"));
    serve_in_thread(s.mgmt_server);
    log_event(s.log, "info", "network", msg_mgmt_running, s.mgmt_server_host, s.mgmt_server_port);
}

// The stored bundle is published before the inspection port opens, also when it is missing or
// unreadable (then as an empty table).
void publish_stored_schemas(ServiceState &s) {
    auto failed = guarded([&] {
        if (!truthy(py::module_::import("os").attr("path").attr("exists")(s.openapi_schemas_fname)))
            return;
        py::object text = read_file(s.openapi_schemas_fname);
        if (truthy(text))
            s.openapi_schemas_data = core_attr("openapi_schemas_processing")(text, s.log);
    });
    if (failed) {
        log_event(s.log, "error", "os", msg_schemas_failed, s.openapi_schemas_fname, *failed);
        s.openapi_schemas_data = py::dict();
    }
    core_attr("update_openapi_schemas_data")(s.openapi_schemas_data);
}

void start_openapi_server(ServiceState &s) {
    wait_for_port(s, s.api_server_host, s.api_server_port);
    s.openapi_server =
        core_attr("OpenAPIServer")(s.key, s.sys_proxy, s.api_proxy, s.headers, s.api_server_host,
                                   s.api_server_port, s.log, s.debug, core_attr("OpenAPIHandler"));
    serve_in_thread(s.openapi_server);
    log_event(s.log, "info", "network", msg_openapi_running, s.api_server_host, s.api_server_port);
}

py::object model_file(ServiceState &s, py::handle model_key, const char *suffix) {
    return py::module_::import("os").attr("path").attr("join")(s.models_dir, py::str(model_key) +
                                                                                 py::str(suffix));
}

// The pattern's two model files, loaded when both are in the models directory; a file that is
// missing or cannot be loaded leaves the pattern without models.
void load_pattern_models(ServiceState &s, py::handle pattern) {
    auto failed = guarded([&] {
        py::object model_key = core_attr("vhost_normalization")(pattern, s.log);
        // Taken afresh for every pattern.
        py::object present = py::module_::import("glob").attr("glob")(s.ml_fnames);
        py::object rf_file = model_file(s, model_key, "_rf.ml");
        py::object vect_file = model_file(s, model_key, "_vect.ml");
        if (!has_member(present, rf_file) || !has_member(present, vect_file))
            return;
        py::object load = core_attr("load");
        py::object rf = load(rf_file, s.log);
        py::object vect = load(vect_file, s.log);
        if (!truthy(rf) || !truthy(vect))
            return;
        py::object misfit = core_attr("pair_misfit")(rf, vect);
        if (!misfit.is_none()) {
            log_event(s.log, "error", "ml", msg_models_refused, pattern, misfit);
            // Not reported as installed: the next model exchange asks for the pair again.
            s.models_dict.attr("pop")(model_key, py::none());
            return;
        }
        // Read once here, before any analysis child is forked: every child finds the trees and
        // the vocabularies read.
        core_attr("prepare_models")(rf, vect);
        append(s.models_vh, pattern);
        append(s.rf, rf);
        append(s.vect, vect);
        s.is_predicting = py::bool_(true);
    });
    if (failed) {
        log_event(s.log, "error", "ml", msg_models_failed, pattern, *failed);
        log_event(s.log, "error", "ml", msg_retrain, pattern);
    }
}

} // namespace

// Returns only once the WAF API has delivered the host list: until then the management and
// inspection ports serve and the ML port stays closed.
void load_models(ServiceState &s) {
    s.mlvh_list = core_attr("get_vhosts_list")(s.mlvh_list, s.get_vhosts_uri, s.key, s.api_proxy,
                                               s.headers, s.log, s.debug);
    if (!truthy(s.mlvh_list))
        return;
    py::tuple inventory = core_attr("get_models_dict")(s.models_dir, s.log);
    s.models_list = inventory[0];
    s.models_dict = inventory[1];
    for (py::handle pattern : s.mlvh_list)
        load_pattern_models(s, pattern);
    if (!truthy(s.rf) || !truthy(s.vect)) {
        if (truthy(s.debug))
            log_event(s.log, "debug", "ml", py::str(msg_no_models));
        s.is_predicting = py::bool_(false);
    }
}

namespace {

void start_ml_server(ServiceState &s) {
    wait_for_port(s, s.ml_server_host, s.ml_server_port);
    s.ml_server = core_attr("MLServer")(s.is_predicting, s.models_vh, s.rf, s.vect, s.mlvh_list,
                                        s.key, s.set_dv_data_uri, s.sys_proxy, s.api_proxy,
                                        s.headers, s.ml_server_host, s.ml_server_port,
                                        s.req_tmp_dir, s.log, s.debug, core_attr("MLHandler"));
    serve_in_thread(s.ml_server);
    log_event(s.log, "info", "network", msg_ml_running, s.ml_server_host, s.ml_server_port);
}

void start_country_code_download(ServiceState &s) {
    py::module_::import("threading")
        .attr("Thread")("target"_a = core_attr("get_zozov"),
                        "args"_a = py::make_tuple(s.dyn_cc_db, s.dyn_db_dir, s.geo_token,
                                                  s.sys_proxy, s.headers, s.log))
        .attr("start")();
}

} // namespace

void start_servers(ServiceState &s) {
    start_management_server(s);
    publish_stored_schemas(s);
    start_openapi_server(s);
    // Before the models and their library are loaded: the analysis helpers are forked from it.
    // Should it fail, the ML server starts its own when it is built (with the models loaded).
    silently([&] { core_attr("start_analysis_image")(s.log); });
    load_models(s);
    start_ml_server(s);
    start_country_code_download(s);
}

} // namespace vexa
