/*
 * Takes one JSON record off a connection, checks it and hands it to the port's handler, with
 * helpers that then adjust the record in place. receive_record gets the parsed value from
 * receive_message, then checks its size and its two identifying members. A refusal on the way is
 * logged, answered with the prepared error reply and returned as an empty optional, so the handler
 * has only to stop. The port's prefix and log category are passed in, which lets several ports
 * share the code.
 */
#include "servers/waf_intake.hpp"

#include <string>

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "openapi/schema_publication.hpp"

namespace vexa {

namespace {

constexpr const char *msg_empty = "an empty data was received from Kelvora WAF";
constexpr const char *msg_not_json =
    "an error occurred while processing request: data not in JSON format: {}";
constexpr const char *msg_unreadable_json =
    "an error occurred while reading data in JSON format: {}";
constexpr const char *msg_receive_failed =
    "an error occurred while receiving the request from Kelvora WAF: {}";
constexpr const char *msg_receive_handling_failed =
    "an error occurred while receiving request from Kelvora WAF: {}";
constexpr const char *msg_member_count =
    "invalid number of elements in JSON received from Kelvora WAF: {} element(s)";
constexpr const char *msg_no_vhost_or_id =
    "an error occurred while extracting vhost/request_id: {}";
constexpr const char *msg_arrival = "Request {} ({}) received from Kelvora WAF";

// A record carries more members than this.
constexpr Py_ssize_t most_members_refused = 14;

// Every intake message begins with the port's prefix.
std::string prefixed(const IntakePort &port, const char *text) {
    return std::string(port.prefix) + text;
}

void log_intake(py::handle log, const char *level, const IntakePort &port, const char *tmpl) {
    log_event(log, level, port.category, py::str(prefixed(port, tmpl)));
}

template <class Arg>
void log_intake(py::handle log, const char *level, const IntakePort &port, const char *tmpl,
                Arg &&arg) {
    // The joined string is a temporary that lives until log_event returns, so its c_str() is valid
    // for the call.
    log_event(log, level, port.category, prefixed(port, tmpl).c_str(), std::forward<Arg>(arg));
}

void send(py::handle request, py::handle reply) {
    request.attr("sendall")(reply);
}

} // namespace

py::bytes intake_error_reply() {
    py::dict error;
    error["status"] = "error";
    return py::module_::import("json").attr("dumps")(error).attr("encode")("utf-8");
}

// `value` is set only by the last step inside the guard, so an empty result means that the refusal
// has been dealt with here and the caller must not answer again.
std::optional<py::object> receive_message(py::handle request, const IntakePort &port,
                                          py::handle log, py::handle error_reply) {
    std::optional<py::object> value;
    auto failure = guarded([&] {
        py::object data = core_attr("kw_socket_receiver")(request);
        py::object text = data.attr("decode")("utf-8"); // strict: no byte is replaced or dropped
        if (!truthy(text)) {
            log_intake(log, "info", port, msg_empty);
            send(request, error_reply);
            return;
        }
        if (!truthy(core_attr("is_json")(text))) {
            log_intake(log, "warn", port, msg_not_json, quoted(text));
            send(request, error_reply);
            return;
        }
        py::object parsed;
        // Guarded on its own so that a parsing failure gets its own message and does not fall into
        // the receive failure below.
        auto unreadable =
            guarded([&] { parsed = py::module_::import("json").attr("loads")(text); });
        if (unreadable) {
            log_intake(log, "error", port, msg_unreadable_json, *unreadable);
            send(request, error_reply);
            return;
        }
        value = parsed;
    });
    if (!failure)
        return value;
    // Reached when receiving, decoding, logging or sending a refusal raised. If the failed step
    // was the send itself, the reply is tried once more.
    auto handling_failure = guarded([&] {
        log_intake(log, "error", port, msg_receive_failed, *failure);
        // Silenced because the peer may be gone; a failed send here must not count as a failure of
        // the handling.
        silently([&] { send(request, error_reply); });
    });
    // Since the send above is silenced, only the logging can have failed, and then the reply has
    // not been tried yet. It is sent below, whether or not this second log call works.
    if (handling_failure) {
        silently(
            [&] { log_intake(log, "warn", port, msg_receive_handling_failed, *handling_failure); });
        silently([&] { send(request, error_reply); });
    }
    return std::nullopt;
}

// The OpenAPI handler calls this before it receives the record, so the publication number it later
// looks its schemas up with dates from the start of the request.
IntakeSettings intake_settings(py::handle handler) {
    py::object server = handler.attr("server");
    IntakeSettings s;
    s.log = server.attr("_log");
    s.debug = server.attr("_debug");
    s.schemas_publication = publication_number();
    s.error_reply = intake_error_reply();
    return s;
}

std::optional<IntakeRecord> receive_record(py::handle handler, const IntakePort &port,
                                           const IntakeSettings &s) {
    py::object request = handler.attr("request");
    std::optional<py::object> value = receive_message(request, port, s.log, s.error_reply);
    if (!value)
        return std::nullopt;

    // Members are counted after parsing: a name given twice counts once.
    Py_ssize_t count = py::len(*value);
    // 14 members are refused and 15 pass.
    if (count <= most_members_refused) {
        log_intake(s.log, "error", port, msg_member_count, count);
        send(request, s.error_reply);
        return std::nullopt;
    }

    IntakeRecord record;
    record.jdata = *value;
    // A JSON list long enough to pass the count is refused here too, since looking up a name in it
    // raises.
    auto missing = guarded([&] {
        record.vhost = (*value)[py::str("vhost")];
        record.request_id = (*value)[py::str("request_id")];
    });
    if (missing) {
        log_intake(s.log, "error", port, msg_no_vhost_or_id, *missing);
        send(request, s.error_reply);
        return std::nullopt;
    }

    if (port.arrival_always_logged)
        log_event(s.log, "info", "dyn", msg_arrival, quoted(record.request_id),
                  quoted(record.vhost));
    else if (truthy(s.debug))
        log_event(s.log, "debug", "dyn", msg_arrival, quoted(record.request_id),
                  quoted(record.vhost));
    return record;
}

// Python's int() does the conversion, so 1 and "1" both give 1, while a missing member, null or
// "x" is logged and gives an empty optional. The caller chooses the fallback; the OpenAPI port
// takes 1.
std::optional<py::object> read_analysis_mode(py::handle jdata, py::handle log,
                                             const char *unreadable) {
    std::optional<py::object> mode;
    auto failure = guarded([&] {
        mode = py::module_::import("builtins").attr("int")(jdata[py::str("analysis_mode")]);
    });
    if (failure)
        log_event(log, "error", "dyn", unreadable, *failure);
    return mode;
}

void rename_member(py::handle jdata, const char *from, const char *to) {
    if (!has_member(jdata, from))
        return;
    // A member already called `to` is overwritten. The two names must differ, or the removal below
    // would drop the member just set.
    set_member(jdata, to, member(jdata, from));
    remove_member(jdata, from);
}

void decode_zones(py::handle jdata, py::handle request_id, py::handle log) {
    py::object decode = core_attr("get_dyn_b64_v");
    for (auto z : zones) {
        py::str zone(z.data(), z.size());
        // The result replaces the zone's value under the same name, so a second call on the record
        // would feed the decoder its own output.
        set_member(jdata, zone, decode(jdata, zone, request_id, log));
    }
}

} // namespace vexa
