/*
 * Runs the inspection of one request and turns its finding into the single reply on that request's
 * connection, with `answered` recording whether the reply has gone out when a later step fails.
 */
#include "openapi/inspection_answer.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"

namespace vexa {

namespace {

constexpr const char *msg_outcome = "Request {} ({}) processing result: {}";
constexpr const char *msg_answer_error =
    "An error occurred in openapi_inspection_with_response: {}";

} // namespace

void openapi_inspection_with_response(py::object request, py::object kw_resp_default,
                                      py::object openapi_schemas_data, py::object jdata,
                                      py::object vhost, py::object request_id, py::object log,
                                      py::object debug) {
    bool answered = false;
    auto failure = guarded([&] {
        py::object finding = core_attr("openapi_inspection")(openapi_schemas_data, jdata, vhost,
                                                             request_id, log, debug);
        if (truthy(finding)) {
            // Built whole before anything is sent: a request_id that is not text, or a finding
            // that UTF-8 cannot encode, raises here with `answered` still false, so the default
            // goes out instead.
            py::object answer = (request_id + py::str(",5,") + finding).attr("encode")("utf-8");
            request.attr("sendall")(answer);
            // Set before logging, so that an error raised by the log call cannot lead to a second
            // reply.
            answered = true;
            log_event(log, "info", "openapi", msg_outcome, quoted(request_id), quoted(vhost),
                      core_attr("oi_block_desc"));
        } else {
            // Sent without encoding, so the caller must pass bytes.
            request.attr("sendall")(kw_resp_default);
            answered = true;
            if (truthy(debug))
                log_event(log, "info", "openapi", msg_outcome, quoted(request_id), quoted(vhost),
                          core_attr("oi_noblock_desc"));
        }
    });
    if (!failure)
        return;
    log_event(log, "error", "openapi", msg_answer_error, quoted(*failure));
    // A second answer on the same connection would be read as part of the first.
    if (!answered)
        request.attr("sendall")(kw_resp_default);
}

} // namespace vexa
