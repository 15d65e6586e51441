#include "servers/ml_handler.hpp"

#include <array>

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/kept_objects.hpp"
#include "core/scoped.hpp"
#include "servers/host_text.hpp"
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
    py::object rf, vect;
};

enum class Prepared { analyse, no_models, answered };

// int() of the member, then only the modes this port knows; anything else is models only.
py::object settled_mode(py::handle jdata, py::handle log) {
    py::object mode = py::int_(models_only);
    auto failure = guarded([&] {
        mode = py::module_::import("builtins").attr("int")(jdata[py::str("analysis_mode")]);
    });
    if (failure) {
        log_event(log, "error", "dyn", msg_mode_unreadable, *failure);
        return py::int_(models_only);
    }
    bool known = py_equal(mode, py::int_(models_only)) ||
                 py_equal(mode, py::int_(models_and_inspection));
    if (!known) {
        log_event(log, "error", "dyn", msg_mode_unknown, quoted(mode));
        return py::int_(models_only);
    }
    return mode;
}

bool fits(py::handle v, py::handle vhost) {
    if (py_equal(v, vhost))
        return true;
    if (starts_with(v, "."))
        return py_equal(without_first(v), vhost) || occurs_in(vhost, v);
    if (starts_with(v, "*."))
        return occurs_in(vhost, without_first(v));
    return py_equal(v, "*");
}

// The first pattern that fits decides, with models or without. The host name is compared without
// "www." unless the pattern itself has it or the list holds both forms; r.vhost keeps the name
// derived for the last pattern tried.
void match_pattern(MlRequest &r, py::handle mlvh_list, py::handle models_vh) {
    py::object orig_vhost = r.vhost;
    for (py::handle v : mlvh_list) {
        bool keep_www = starts_with(v, www) || occurs_in(mlvh_list, py::str(www) + v);
        r.vhost = keep_www ? orig_vhost : orig_vhost.attr("replace")(www, "");
        if (!fits(v, r.vhost))
            continue;
        if (occurs_in(models_vh, v)) {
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
Prepared prepare_analysis(MlRequest &r, py::handle mlvh_list, py::handle models_vh) {
    match_pattern(r, mlvh_list, models_vh);
    if (!truthy(r.ml_vhost)) {
        log_event(r.log, "info", "ml", msg_no_models_applied, quoted(r.request_id),
                  quoted(r.vhost));
        return Prepared::no_models;
    }
    py::object model_idx = models_vh.attr("index")(r.ml_vhost);
    r.rf = r.server.attr("_rf")[model_idx];
    r.vect = r.server.attr("_vect")[model_idx];
    return memory_available(r) ? Prepared::analyse : Prepared::answered;
}

// Analysis children are started one at a time and each is watched only by the handler that
// started it. The process facility keeps a registry of children in which every start() reaps the
// finished children of other threads, after which their own handler can no longer read how they
// ended; and a fork in another thread between a start's pipe and its close would give that other
// child this one's end-of-process pipe, so this one's end would be seen only when both ended.
const py::object &start_lock() {
    return kept([] { return py::object(py::module_::import("threading").attr("Lock")()); });
}

// The manager's objects that every process of the service shares. The service process holds its
// references to them for its whole life, and an analysis child never outlives it.
constexpr std::array<const char *, 3> shared_proxies{"ns", "q_ec", "q_dv"};

// Set by a handler thread while it starts its analysis child. The child runs on the forking thread
// alone, so it reads that thread's copy.
thread_local bool starting_analysis_child = false;

// Runs first in every child forked from this process. In an analysis child, the process facility's
// after-fork step would open an authenticated connection to the manager for each shared object to
// take a reference of the child's own, and one more each at the child's exit to drop it again:
// some ten milliseconds of every request. The child borrows the parent's references instead. The
// objects still forget the parent's connections (that is a step of its own) and their manager.
void borrow_parent_references() {
    if (!starting_analysis_child)
        return;
    starting_analysis_child = false;
    // On any failure the remaining objects keep the facility's own step: a reference taken and
    // dropped in the child, as before.
    silently([] {
        py::object registry =
            py::module_::import("multiprocessing.util").attr("_afterfork_registry");
        py::object base_proxy = py::module_::import("multiprocessing.managers").attr("BaseProxy");
        py::object take_reference = base_proxy.attr("_after_fork");
        py::object id_of = py::module_::import("builtins").attr("id");
        for (const char *name : shared_proxies) {
            py::object proxy = core_attr(name);
            if (!py::isinstance(proxy, base_proxy))
                continue;
            py::object proxy_id = id_of(proxy);
            // Keys are (order, id of the object, step).
            for (py::handle key : py::list(registry.attr("keys")())) {
                py::object step = key[py::int_(2)];
                if (py_equal(key[py::int_(1)], proxy_id) && step.is(take_reference))
                    registry.attr("pop")(key, py::none());
            }
            proxy.attr("_manager") = py::none();
        }
    });
}

void start_watched_alone(py::handle child) {
    Held one_start_at_a_time(start_lock());
    starting_analysis_child = true;
    AtExit started([] { starting_analysis_child = false; });
    child.attr("start")();
    py::module_::import("multiprocessing.process").attr("_children").attr("discard")(child);
}

// Ends a child that is still running and reaps it. A child that ignores the polite request
// is killed: no analysis child outlives the handler that started it.
void end_child(py::handle child) {
    if (child.attr("pid").is_none())
        return; // never started
    if (child.attr("exitcode").is_none()) {
        child.attr("terminate")();
        child.attr("join")(child_terminate_grace_s * core_attr("wait_scale").cast<double>());
        if (child.attr("exitcode").is_none())
            child.attr("kill")();
    }
    child.attr("join")();
}

// Runs the analysis child under one permit and waits for its end. The permit is given back as
// soon as the child has ended, whichever way; the child answers the WAF itself.
void run_analysis(MlRequest &r) {
    Held permit(core_attr("ai_semaphore"));
    if (truthy(r.debug))
        log_event(r.log, "debug", "ml", msg_submitted, r.request_id, r.vhost, r.ml_vhost);

    py::tuple args = py::make_tuple(r.sock, r.jdata, r.vhost, r.request_id, r.kw_resp_3,
                                    r.kw_resp_4, r.ml_vhost, r.rf, r.vect, r.mode, r.schemas,
                                    r.log, r.debug);
    py::object child =
        mp_context().attr("Process")("target"_a = core_attr("ai_processing"), "args"_a = args);
    child.attr("daemon") = false;
    AtExit reap([&] { end_child(child); });
    start_watched_alone(child);

    // The whole budget of polls as one wait that ends the moment the child does.
    double budget = core_attr("ai_processing_timeout").cast<double>() * analysis_poll_s *
                    core_attr("wait_scale").cast<double>();
    child.attr("join")(budget);
    py::object exitcode = child.attr("exitcode");
    if (exitcode.is_none()) {
        // Ended before the answer, so the WAF never reads a late result line after the 4.
        reap.dismiss();
        end_child(child);
        r.sock.attr("sendall")(r.kw_resp_4);
        log_event(r.log, "error", "ml", msg_timeout, r.request_id, r.vhost);
    } else if (!py_equal(exitcode, py::int_(0))) {
        // Killed or crashed: the analysis handles its own errors, so it never answered.
        r.sock.attr("sendall")(r.kw_resp_4);
        log_event(r.log, "error", "ml", msg_analysis_failed, r.request_id, r.vhost, exitcode);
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

void prepare_ml_handler() {
    start_lock();
    py::module_::import("os").attr("register_at_fork")(
        "after_in_child"_a = py::cpp_function(&borrow_parent_references));
}

void ml_handle(py::object self) {
    IntakeSettings s = prepare_intake(self);
    MlRequest r;
    r.handler = self;
    r.log = s.log;
    r.debug = s.debug;
    r.schemas = s.openapi_schemas_data;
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

        py::object decode = core_attr("get_dyn_b64_v");
        for (auto z : zones) {
            py::str zone(z.data(), z.size());
            r.jdata[zone] = decode(r.jdata, zone, r.request_id, r.log);
        }
        bool body_in_json = truthy(core_attr("is_json")(r.jdata[py::str("body")]));
        // Only mode 3 with a JSON body is inspected, by the child or by the answer below.
        if (py_equal(r.mode, py::int_(models_only)) || !body_in_json)
            r.schemas = py::list();

        py::object is_predicting = r.server.attr("_is_predicting");
        py::object mlvh_list = r.server.attr("_mlvh_list");
        py::object models_vh = r.server.attr("_models_vh");
        if (truthy(is_predicting) && truthy(mlvh_list)) {
            Prepared prepared = Prepared::no_models;
            auto preparation_failure =
                guarded([&] { prepared = prepare_analysis(r, mlvh_list, models_vh); });
            if (preparation_failure) {
                log_event(r.log, "error", "ml", msg_preprocess_failed, quoted(r.request_id),
                          *preparation_failure);
            } else if (prepared == Prepared::answered) {
                return;
            } else if (prepared == Prepared::analyse) {
                auto submission_failure = guarded([&] { run_analysis(r); });
                if (submission_failure) {
                    py::object mem_available = core_attr("get_available_memory")(r.log);
                    log_event(r.log, "error", "ml", msg_submit_failed, quoted(r.request_id),
                              mem_available, *submission_failure);
                }
                return;
            }
        }
        answer_without_analysis(r);
    });
    if (failure)
        log_event(s.log, "error", "ml", msg_processing_failed, *failure);
}

} // namespace vexa
