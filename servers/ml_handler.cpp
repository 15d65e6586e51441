#include "servers/ml_handler.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/scoped.hpp"
#include "core/vhost_patterns.hpp"
#include "openapi/schema_publication.hpp"
#include "openapi/schema_selection.hpp"
#include "servers/analysis_children.hpp"
#include "servers/waf_intake.hpp"

namespace vexa {

namespace {

constexpr const char *msg_mode_unreadable = "An error occurred while extracting analysis_mode: {}";
constexpr const char *msg_mode_unknown = "ML: an error occurred while processing analysis_mode: {}";
constexpr const char *msg_models_applied = "Models {} was applied: request {}, server: {}";
constexpr const char *msg_no_models_applied = "No models was applied: request {}, server: {}";
constexpr const char *msg_submitted =
    "Request {} ({}) submitted for processing by behavioral model {}";
constexpr const char *msg_analysis_failed =
    "ML: a failure occurred while processing request {} ({}) by behavioral model: exit code {}";
constexpr const char *msg_timeout =
    "ML: a timeout occurred while processing request {} ({}) by behavioral model";
constexpr const char *msg_submit_failed =
    "ML: an error occurred while submitting request {} ({} MB memory available): {}";
constexpr const char *msg_preprocess_failed =
    "ML: an error occurred while preprocessing request {}: {}";
constexpr const char *msg_no_models = "Request {} ({}) processing result: no models";
constexpr const char *msg_result_2_failed =
    "ML: an error occurred while processing result \"2\" for request {} ({}): {}";
constexpr const char *msg_processing_failed = "ML: an error occurred while processing data: {}";

constexpr IntakePort ml_port{"ML: ", "dyn", true};

// A host name with or without this prefix names the same site unless both forms are listed.
constexpr const char *www = "www.";

constexpr long models_only = 2;
constexpr long models_and_inspection = 3;

// One request on the ML port, as the steps fill it in.
struct MlRequest {
    py::object handler, sock, server;
    py::object log, debug, schemas;
    py::object jdata, vhost, request_id;
    py::object mode;
    py::object kw_resp_2, kw_resp_3, kw_resp_4;
    py::object ml_vhost = py::bool_(false);
    py::object model_idx; // the position of the models in the server's `_rf` and `_vect`
};

// What the match and the memory wait decided for a request.
enum class Admission { analyse, no_models, answered };

// The record's mode, then only the modes this port knows; anything else is models only.
py::object settled_mode(py::handle jdata, py::handle log) {
    std::optional<py::object> read = read_analysis_mode(jdata, log, msg_mode_unreadable);
    if (!read)
        return py::int_(models_only);
    py::object mode = *read;
    bool known =
        py_equal(mode, py::int_(models_only)) || py_equal(mode, py::int_(models_and_inspection));
    if (!known) {
        log_event(log, "error", "dyn", msg_mode_unknown, quoted(mode));
        return py::int_(models_only);
    }
    return mode;
}

// The first pattern that fits decides, with models or without. The host name is compared without
// "www." unless the pattern itself has it or the list holds both forms; r.vhost keeps the name
// derived for the last pattern tried.
void match_pattern(MlRequest &r, py::handle mlvh_list, py::handle models_vh) {
    py::object orig_vhost = r.vhost;
    for (py::handle v : mlvh_list) {
        bool keep_www = starts_with(v, www) || has_member(mlvh_list, py::str(www) + v);
        r.vhost = keep_www ? orig_vhost : orig_vhost.attr("replace")(www, "");
        // Here "*" fits like any other pattern: the walk is in the list's order.
        if (!pattern_fits(v, r.vhost) && !py_equal(v, "*"))
            continue;
        if (has_member(models_vh, v)) {
            r.ml_vhost = py::reinterpret_borrow<py::object>(v);
            if (truthy(r.debug))
                log_event(r.log, "debug", "ml", msg_models_applied, v, quoted(r.request_id),
                          quoted(r.vhost));
        }
        return;
    }
}

// Waits while memory is short; answers 4 itself after the last failed check.
bool memory_available(MlRequest &r) {
    py::object check = core_attr("check_available_memory");
    for (int cnt = 0;;) {
        if (truthy(check(min_mem_available, r.request_id, r.log)))
            return true;
        ++cnt;
        wait_seconds(memory_wait_pause_s);
        if (cnt >= memory_wait_checks) {
            r.sock.attr("sendall")(r.kw_resp_4);
            return false;
        }
    }
}

// The match, the model set and the memory wait.
Admission admit_analysis(MlRequest &r, py::handle mlvh_list, py::handle models_vh) {
    match_pattern(r, mlvh_list, models_vh);
    if (!truthy(r.ml_vhost)) {
        log_event(r.log, "info", "ml", msg_no_models_applied, quoted(r.request_id),
                  quoted(r.vhost));
        return Admission::no_models;
    }
    r.model_idx = models_vh.attr("index")(r.ml_vhost);
    return memory_available(r) ? Admission::analyse : Admission::answered;
}

// The 4 after a child that did not return, unless the child wrote its line before it ended: a
// connection gets exactly one answer.
void answer_4_unless_answered(MlRequest &r, long long output_before) {
    if (connection_output(r.sock) == output_before)
        r.sock.attr("sendall")(r.kw_resp_4);
}

void log_submission_failure(MlRequest &r, py::handle error) {
    py::object mem_available = core_attr("get_available_memory")(r.log);
    log_event(r.log, "error", "ml", msg_submit_failed, quoted(r.request_id), mem_available, error);
}

// Runs the analysis in a child under one permit and waits for its end. The permit is given back
// as soon as the child has returned or ended, whichever way; the child answers the WAF itself.
void run_analysis(MlRequest &r) {
    Held permit(core_attr("ai_semaphore"));
    if (truthy(r.debug))
        log_event(r.log, "debug", "ml", msg_submitted, quoted(r.request_id), quoted(r.vhost),
                  r.ml_vhost);

    // The whole budget of polls as one wait that ends the moment the child does.
    double budget = scaled(core_attr("ai_processing_timeout").cast<double>() * analysis_poll_s);
    // The child reads only its host's document.
    py::object schemas = truthy(r.schemas)
                             ? py::object(table_for_host(r.schemas, r.vhost, r.request_id, r.log))
                             : r.schemas;
    py::tuple values = py::make_tuple(r.jdata, r.vhost, r.request_id, r.kw_resp_3, r.kw_resp_4,
                                      r.ml_vhost, r.model_idx, r.mode, schemas);
    long long output_before = connection_output(r.sock);
    AnalysisEnd end = analyse_in_child(r.server, r.sock, values, output_before, budget,
                                       scaled(child_terminate_grace_s), r.log);
    if (end.kind == AnalysisEnd::timed_out) {
        // The child is ended and reaped by now, so the WAF never reads a late line after the 4.
        answer_4_unless_answered(r, output_before);
        log_event(r.log, "error", "ml", msg_timeout, quoted(r.request_id), quoted(r.vhost));
    } else if (end.kind == AnalysisEnd::failed) {
        // Killed or crashed: the analysis handles its own errors, so it did not return.
        answer_4_unless_answered(r, output_before);
        log_event(r.log, "error", "ml", msg_analysis_failed, quoted(r.request_id), quoted(r.vhost),
                  end.exitcode);
    } else if (end.kind == AnalysisEnd::not_handed) {
        // Not even a new helper took the job: the WAF gets its 4 now rather than waiting for its
        // own time-out.
        answer_4_unless_answered(r, output_before);
        log_submission_failure(r, end.error);
    }
}

// Code 2, or in mode 3 with a table the inspection's answer with 2 as its default.
void answer_without_analysis(MlRequest &r) {
    auto failure = guarded([&] {
        if (py_equal(r.mode, py::int_(models_and_inspection)) && truthy(r.schemas)) {
            core_attr("openapi_inspection_with_response")(r.sock, r.kw_resp_2, r.schemas, r.jdata,
                                                          r.vhost, r.request_id, r.log, r.debug);
            return;
        }
        r.sock.attr("sendall")(r.kw_resp_2);
        log_event(r.log, "info", "ml", msg_no_models, quoted(r.request_id), quoted(r.vhost));
    });
    if (failure)
        log_event(r.log, "error", "ml", msg_result_2_failed, quoted(r.request_id), quoted(r.vhost),
                  *failure);
}

} // namespace

void ml_handle(py::object self) {
    IntakeSettings s = intake_settings(self);
    MlRequest r;
    r.handler = self;
    r.log = s.log;
    r.debug = s.debug;
    r.schemas = py::list();
    auto failure = guarded([&] {
        std::optional<IntakeRecord> record = receive_record(self, ml_port, s);
        if (!record)
            return;
        r.sock = self.attr("request");
        r.server = self.attr("server");
        r.jdata = record->jdata;
        r.vhost = record->vhost;
        r.request_id = record->request_id;

        rename_member(r.jdata, "blocked", "bt");
        rename_member(r.jdata, "url", "uri");
        r.mode = settled_mode(r.jdata, r.log);
        r.kw_resp_2 = waf_answer(r.request_id, "2");
        r.kw_resp_3 = waf_answer(r.request_id, "3");
        r.kw_resp_4 = waf_answer(r.request_id, "4");

        decode_zones(r.jdata, r.request_id, r.log);
        bool body_in_json = truthy(core_attr("is_json")(r.jdata[py::str("body")]));
        // Only mode 3 with a JSON body is inspected, by the child or by the answer below; no
        // other request reads the table.
        if (!py_equal(r.mode, py::int_(models_only)) && body_in_json)
            r.schemas = published_table(s.schemas_publication);

        py::object is_predicting = r.server.attr("_is_predicting");
        py::object mlvh_list = r.server.attr("_mlvh_list");
        py::object models_vh = r.server.attr("_models_vh");
        if (truthy(is_predicting) && truthy(mlvh_list)) {
            Admission admission = Admission::no_models;
            auto admission_failure =
                guarded([&] { admission = admit_analysis(r, mlvh_list, models_vh); });
            if (admission_failure) {
                log_event(r.log, "error", "ml", msg_preprocess_failed, quoted(r.request_id),
                          *admission_failure);
            } else if (admission == Admission::answered) {
                return;
            } else if (admission == Admission::analyse) {
                auto submission_failure = guarded([&] { run_analysis(r); });
                if (submission_failure)
                    log_submission_failure(r, *submission_failure);
                return;
            }
        }
        answer_without_analysis(r);
    });
    if (failure)
        log_event(s.log, "error", "ml", msg_processing_failed, *failure);
}

} // namespace vexa
