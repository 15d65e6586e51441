#include "service/dv_exchange.hpp"

#include "api_exchange/file_install.hpp"
#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "service/service_constants.hpp"

namespace vexa {

namespace {

constexpr const char *msg_receive_failed = "An error occurred while receiving data from {}: {}";
constexpr const char *msg_not_changed = "The exported FP data from Kelvora WAF DV has not changes";
constexpr const char *msg_modified = "The exported FP data modified: current: {}, previous: {}";
constexpr const char *msg_save_failed = "An error occurred during saving data to {}: {}";
constexpr const char *msg_queue_failed =
    "An error occurred while processing data from Kelvora WAF DV queue: {}";
constexpr const char *msg_dv_failed = "An error occurred while interacting with Kelvora WAF DV: {}";
constexpr const char *msg_records_dropped =
    "{} DV records were dropped: the queue of records for Kelvora WAF DV was full";

// What both requests of a pass share: one session, the key as cookie.
struct DvRequests {
    py::object session;
    py::dict cookie;
};

py::object dv_get(ServiceState &s, DvRequests &r, py::handle url) {
    return r.session.attr("get")(url, "headers"_a = s.headers, "cookies"_a = r.cookie,
                                 "proxies"_a = s.api_proxy, "timeout"_a = main_api_timeout,
                                 "verify"_a = true);
}

void log_request_failure(ServiceState &s, py::handle url, const py::str &error) {
    log_failed_request(s.log, "api", msg_receive_failed, url, error);
}

// The hash of DV's exported data, or "" when it cannot be had.
py::object fetch_dv_hash(ServiceState &s, DvRequests &r) {
    py::object dv_hash = py::str("");
    auto failure = guarded([&] {
        py::object answer = dv_get(s, r, s.get_dv_hash_uri);
        if (answered_20x(answer))
            dv_hash = answer.attr("text");
        else
            log_event(s.log, "error", "api", msg_receive_failed, s.get_dv_hash_uri, answer);
    });
    if (failure)
        log_request_failure(s, s.get_dv_hash_uri, *failure);
    return dv_hash;
}

// The text stored in dv.json: the decoded array, or "[]" for an answer without usable content.
py::object stored_text(py::object answer) {
    py::object body = answer.attr("content");
    if (!truthy(body))
        return py::str("[]");
    py::object text = body.attr("decode")("utf-8");
    if (!truthy(core_attr("is_base64")(text)))
        return py::str("[]");
    return py::module_::import("base64").attr("b64decode")(body).attr("decode")("utf-8");
}

// Replaces dv.json whole; false when it could not be written (the old content stays readable,
// and no half-written text is ever read back and published).
bool save_dv_file(ServiceState &s, py::object buf) {
    auto failure = guarded([&] { write_replacing(s.dv_fname, buf, FileMode::as_before, "utf-8"); });
    if (failure)
        log_event(s.log, "error", "os", msg_save_failed, s.dv_fname, *failure);
    return !failure;
}

// Downloads a changed table, stores it in dv.json, reads it back and publishes it. The hash is
// remembered only once the new table is published, so a failed pass is repeated by the next one.
void refresh_table(ServiceState &s, DvRequests &r, py::object dv_hash) {
    if (py_equal(dv_hash, s.dv_hash_last)) {
        if (truthy(s.debug))
            log_event(s.log, "debug", "api", py::str(msg_not_changed));
        return;
    }
    if (truthy(s.debug))
        log_event(s.log, "debug", "api", msg_modified, dv_hash, s.dv_hash_last);
    auto failure = guarded([&] {
        py::object answer = dv_get(s, r, s.get_dv_data_uri);
        if (!answered_20x(answer)) {
            log_event(s.log, "error", "api", msg_receive_failed, s.get_dv_data_uri, answer);
            return;
        }
        bool saved = save_dv_file(s, stored_text(answer));
        py::object dv_data_df = py::module_::import("pandas").attr("read_json")(
            s.dv_fname, "orient"_a = "records", "convert_dates"_a = false);
        core_attr("update_dv_data_df")(dv_data_df);
        if (saved)
            s.dv_hash_last = dv_hash;
    });
    if (failure)
        log_request_failure(s, s.get_dv_data_uri, *failure);
}

// The records the analyses queued, in queue order: at most what the queue holds, taken in one
// exchange with the manager. Taking one at a time until the queue is empty never ended while the
// analyses queued records faster than a take could be had from the busy manager.
py::list drain_dv_queue(ServiceState &s) {
    py::list q_dv_list;
    auto failure = guarded([&] {
        for (py::handle item : core_attr("q_dv").attr("take")(dv_queue_bound))
            if (truthy(item))
                append(q_dv_list, item);
    });
    if (failure)
        log_event(s.log, "error", "api", msg_queue_failed, *failure);
    return q_dv_list;
}

// One sender at a time: while it still sends, the records wait on the bounded queue rather than in
// a list of this process, so neither grows with a backlog DV does not take.
bool sender_busy(const ServiceState &s) {
    return s.dv_sender && !s.dv_sender.is_none() && truthy(s.dv_sender.attr("is_alive")());
}

void start_dv_sender(ServiceState &s, DvRequests &r, py::list q_dv_list) {
    py::object thread =
        py::module_::import("threading")
            .attr("Thread")("target"_a = core_attr("dv_sender"),
                            "args"_a = py::make_tuple(q_dv_list, s.set_dv_data_uri, s.api_proxy,
                                                      s.headers, r.cookie, s.log, s.debug));
    thread.attr("start")();
    s.dv_sender = thread;
}

// The records a full queue dropped, counted in the manager, logged at most once a period.
void log_dropped_records(ServiceState &s) {
    double now = py::module_::import("time").attr("monotonic")().cast<double>();
    if (s.dv_drops_logged_at && !s.dv_drops_logged_at.is_none() &&
        now - s.dv_drops_logged_at.cast<double>() < scaled(dv_drops_log_period_s))
        return;
    s.dv_drops_logged_at = py::float_(now);
    py::object dropped = core_attr("q_dv").attr("take_dropped")();
    if (truthy(dropped))
        log_event(s.log, "warn", "api", msg_records_dropped, dropped);
}

} // namespace

void dv_exchange(ServiceState &s) {
    if (!truthy(s.mlvh_list))
        return;
    auto failure = guarded([&] {
        DvRequests r{core_attr("init_session")(), py::dict("key"_a = s.key)};
        py::object dv_hash = fetch_dv_hash(s, r);
        refresh_table(s, r, dv_hash);
        log_dropped_records(s);
        if (sender_busy(s))
            return;
        py::list q_dv_list = drain_dv_queue(s);
        if (!q_dv_list.empty())
            start_dv_sender(s, r, q_dv_list);
    });
    if (failure)
        log_event(s.log, "error", "api", msg_dv_failed, *failure);
}

} // namespace vexa
