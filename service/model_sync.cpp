#include "service/model_sync.hpp"

#include "api_exchange/file_install.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "service/service_constants.hpp"

namespace vexa {

namespace {

constexpr const char *msg_list_changed = "The list of Kelvora AI virtual hosts has been changed";
constexpr const char *msg_request_data = "Request data from {}: {}";
constexpr const char *msg_receive_failed = "An error occurred while receiving data from {}: {}";
constexpr const char *msg_extracted = "Models extracted: {}";
constexpr const char *msg_removed = "Models removed: {}";
constexpr const char *msg_remove_failed = "An error occurred while removing the models ({}): {}";
constexpr const char *msg_models_failed =
    "An error occurred while receiving the models from Kelvora WAF API: {}";

// Errors after which only a new process helps.
constexpr const char *exhausted_texts[] = {"Cannot allocate memory", "Too many open files"};

py::module_ os_module() {
    return py::module_::import("os");
}

// The request body: Base64 of the JSON text of the inventory (", " and ": ", non-ASCII escaped).
py::object inventory_body(ServiceState &s) {
    py::object text = py::module_::import("json").attr("dumps")(s.models_dict);
    return py::module_::import("base64")
        .attr("b64encode")(text.attr("encode")("utf-8"))
        .attr("decode")("ascii");
}

void take_inventory(ServiceState &s) {
    py::tuple pair = core_attr("get_models_dict")(s.models_dir, s.log);
    s.models_list = pair[0];
    s.models_dict = pair[1];
}

// The archive of an answer 202, installed whole or not at all: a damaged, oversized or
// unwritable archive leaves the installed models as they were, so nothing calls for a restart.
// Neither does an archive that changes no installed file: a pair refused at load is asked for
// again, and when the WAF API sends the same files the running process already has all there is.
void install_archive(ServiceState &s, py::object answer, bool &changed) {
    py::object data = py::module_::import("base64").attr("b64decode")(answer.attr("content"));
    bool files_changed = false;
    py::list names = install_archive_whole(data, s.models_dir, s.models_max_bytes, &files_changed);
    changed = changed || files_changed;
    for (py::handle name : names)
        log_event(s.log, "info", "os", msg_extracted, name);
    take_inventory(s);
}

// The files of one model: only the two names that make it up, as plain names in models_dir.
void remove_model_files(ServiceState &s, py::object name) {
    py::module_ os = os_module();
    if (!truthy(name) || has_member(name, os.attr("sep")))
        return;
    for (const char *suffix : {"_rf", "_vect"}) {
        py::object fpath =
            os.attr("path").attr("join")(s.models_dir, name + py::str(suffix) + py::str(".ml"));
        if (truthy(os.attr("path").attr("exists")(fpath)))
            os.attr("remove")(fpath);
    }
}

// The deletion list of an answer 203: one failing entry is logged and the next one follows.
void remove_listed_models(ServiceState &s, py::object answer) {
    py::object text = answer.attr("content").attr("decode")("utf-8");
    py::object dl = py::module_::import("ast").attr("literal_eval")(text);
    for (py::handle entry : dl) {
        auto failure = guarded([&] {
            py::object name = entry.attr("partition")(":")[py::int_(0)];
            remove_model_files(s, name);
            log_event(s.log, "info", "os", msg_removed, name);
        });
        if (failure)
            log_event(s.log, "error", "os", msg_remove_failed, entry, *failure);
    }
    take_inventory(s);
}

// Reports the inventory and follows the WAF API's answers until one is not an archive.
void model_exchange(ServiceState &s, bool &changed) {
    long ml_api_status = 202;
    while (ml_api_status == 202) {
        py::object session = core_attr("init_session")();
        py::object answer = session.attr("post")(
            s.get_models_uri, "data"_a = inventory_body(s), "headers"_a = s.headers,
            "cookies"_a = py::dict("key"_a = s.key), "proxies"_a = s.api_proxy,
            "timeout"_a = main_api_timeout, "verify"_a = true);
        py::object status = answer.attr("status_code");
        ml_api_status = status.cast<long>();
        if (answered_20x(answer)) {
            if (truthy(s.debug))
                log_event(s.log, "debug", "api", msg_request_data, s.get_models_uri, answer);
            if (ml_api_status == 202) {
                install_archive(s, answer, changed);
            } else if (ml_api_status == 203) {
                changed = true;
                remove_listed_models(s, answer);
            }
        } else if (ml_api_status == 304) {
            if (truthy(s.debug))
                log_event(s.log, "debug", "api", msg_request_data, s.get_models_uri, answer);
        } else {
            log_event(s.log, "error", "api", msg_receive_failed, s.get_models_uri, answer);
        }
    }
}

bool host_list_changed(ServiceState &s) {
    py::object mlvh_list_new = core_attr("get_vhosts_list")(s.mlvh_list, s.get_vhosts_uri, s.key,
                                                            s.api_proxy, s.headers, s.log, s.debug);
    return !py_equal(py::list(mlvh_list_new), py::list(s.mlvh_list));
}

} // namespace

void vhost_model_sync(ServiceState &s) {
    bool changed = false;
    py::object error = caught([&] {
        if (host_list_changed(s)) {
            log_event(s.log, "info", "ml", py::str(msg_list_changed));
            changed = true;
        }
        if (truthy(s.mlvh_list))
            model_exchange(s, changed);
    });
    if (error) {
        py::str text(error);
        log_failed_request(s.log, "api", msg_models_failed, text);
        for (const char *exhausted : exhausted_texts)
            if (has_member(text, exhausted)) {
                restart_procedure(s, "error");
                break;
            }
    }
    if (changed)
        restart_procedure(s, "info");
}

} // namespace vexa
