/*
 * Probes one endpoint in two guarded stages: the GET with its status check, then the search of the
 * body. The answer is declared outside the first stage so that the second can read it after the
 * session's scope has ended.
 */
#include "api_exchange/status_probe.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "core/scoped.hpp"

namespace vexa {

namespace {

constexpr const char *msg_body_unreadable = "An error occurred while processing data from {}: {}";
constexpr const char *msg_request_failed = "An error occurred while receiving data from {}: {}";

} // namespace

bool get_url_status(py::object url, py::object headers, py::object proxies, py::object log) {
    py::object answer;
    bool accepted_status = false;
    auto failure = guarded([&] {
        Released session(core_attr("init_session")());
        answer = session->attr("get")(url, "headers"_a = headers, "proxies"_a = proxies,
                                      "verify"_a = true, "timeout"_a = waf_api_timeout);
        accepted_status = answered_20x(answer);
    });
    if (failure) {
        log_failed_request(log, "api", msg_request_failed, url, *failure);
        return false;
    }
    if (!accepted_status)
        return false;
    bool active = false;
    failure = guarded([&] {
        py::object text = answer.attr("text");
        // The body is searched as text, not parsed, so the name counts wherever it stands. An
        // empty body gives false.
        active = truthy(text) && has_member(text, "is_active");
    });
    if (failure)
        log_event(log, "error", "api", msg_body_unreadable, url, *failure);
    // Still false when reading the text raised, because the assignment is the last step of the
    // guarded block.
    return active;
}

} // namespace vexa
