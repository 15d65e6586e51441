/*
 * Polls for the virtual-host list until one attempt yields it. An attempt posts the key, checks
 * the HTTP status, then parses the body and checks the status inside it. It hands back an
 * optional: nothing means another try after the pause, while a value, even an empty list, ends the
 * loop. An exception in either guarded stage is logged and counts as a failed attempt.
 */
#include "api_exchange/vhosts_list.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "core/scoped.hpp"

#include <optional>

namespace vexa {

namespace {

constexpr const char *msg_request_failed =
    "An error occurred while receiving Kelvora AI virtual hosts list: {}";
constexpr const char *msg_answer_refused = "An error occurred while receiving data from {}: {}";
constexpr const char *msg_empty_list = "An empty list of Kelvora AI virtual hosts is received";
constexpr const char *msg_list_changed =
    "The list of Kelvora AI virtual hosts received from Kelvora WAF API: {}";
constexpr const char *msg_list_unchanged =
    "The list of Kelvora AI virtual hosts has not been changed";

// literal_eval accepts Python literals only and runs no code from the text. Anything else raises,
// JSON's true, false and null included, and the guard in attempt turns that into a failed attempt.
py::object literal(py::handle text) {
    return py::module_::import("ast").attr("literal_eval")(text);
}

// The true entries, each once; their order is set by the ordering that follows.
py::list distinct_entries(py::handle entries) {
    // Dict keys drop the duplicates: ["a", "", "b", "a"] becomes ["a", "b"]. An unhashable entry,
    // such as a nested list, raises and so fails the attempt.
    py::dict seen;
    for (py::handle entry : entries)
        if (truthy(entry))
            seen[entry] = py::none();
    return py::list(seen);
}

// The list of an answer whose status code passed: nothing when the answer is not accepted.
std::optional<py::object> read_list(py::handle answer, py::handle url, py::handle mlvh_list_prev,
                                    py::handle log, py::handle debug) {
    py::object data = literal(answer.attr("text"));
    if (!status_success(data)) {
        log_event(log, "error", "api", msg_answer_refused, url, data);
        return std::nullopt;
    }
    // The member is itself text that holds a list, hence the second parse: the text "['a', 'b']"
    // becomes a list of two entries. A missing member raises.
    py::object mlvh_list = literal(data[py::str("vhosts_list")]);
    // An empty list is the answer as it stands: nothing to clean, order or compare.
    if (!truthy(mlvh_list)) {
        log_event(log, "warn", "ml", msg_empty_list);
        return mlvh_list;
    }
    mlvh_list = core_attr("vhosts_list_processing")(distinct_entries(mlvh_list), log);
    // The comparison uses the processed list, so mlvh_list_prev has to be a list that an earlier
    // call returned; compared with a raw one, an unchanged list could be logged as changed.
    if (!py_equal(mlvh_list, mlvh_list_prev))
        log_event(log, "info", "ml", msg_list_changed, py::str(", ").attr("join")(mlvh_list));
    else if (truthy(debug))
        log_event(log, "debug", "ml", msg_list_unchanged);
    return mlvh_list;
}

std::optional<py::object> attempt(py::handle mlvh_list_prev, py::handle url, py::handle key,
                                  py::handle api_proxy, py::handle headers, py::handle log,
                                  py::handle debug) {
    if (!truthy(url))
        return std::nullopt;
    py::object answer;
    bool accepted_status = false;
    auto failure = guarded([&] {
        Released session(core_attr("init_session")());
        py::dict form;
        form["key"] = key;
        answer = session->attr("post")(url, "data"_a = form, "headers"_a = headers,
                                       "proxies"_a = api_proxy, "verify"_a = true,
                                       "timeout"_a = waf_api_timeout);
        accepted_status = answered_20x(answer);
    });
    if (failure) {
        log_failed_request(log, "api", msg_request_failed, *failure);
        return std::nullopt;
    }
    if (!accepted_status) {
        log_event(log, "error", "api", msg_answer_refused, url, answer);
        return std::nullopt;
    }
    std::optional<py::object> mlvh_list;
    // When reading raises, the assignment never happens and the optional stays empty, so an
    // unreadable answer and a refused one look the same to the loop.
    failure = guarded([&] { mlvh_list = read_list(answer, url, mlvh_list_prev, log, debug); });
    if (failure)
        log_event(log, "error", "api", msg_answer_refused, url, *failure);
    return mlvh_list;
}

} // namespace

py::object get_vhosts_list(py::object mlvh_list_prev, py::object url, py::object key,
                           py::object api_proxy, py::object headers, py::object log,
                           py::object debug) {
    // The caller cannot go on without the list: no limit on the attempts.
    for (;;) {
        if (auto mlvh_list = attempt(mlvh_list_prev, url, key, api_proxy, headers, log, debug))
            return *mlvh_list;
        // The pause starts once the attempt has ended, so the time spent on a slow request comes
        // on top of it.
        wait_seconds(vhosts_list_retry_s);
    }
}

} // namespace vexa
