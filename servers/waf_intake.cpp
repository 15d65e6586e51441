#include "servers/waf_intake.hpp"

#include <string>

#include "core/failure_text.hpp"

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
constexpr Py_ssize_t fewest_members_refused = 14;

// Every intake message begins with the port's prefix.
std::string prefixed(const IntakePort &port, const char *text) {
    return std::string(port.prefix) + text;
}

void log_intake(const IntakeSettings &s, const char *level, const IntakePort &port,
                const char *tmpl) {
    log_event(s.log, level, "dyn", py::str(prefixed(port, tmpl)));
}

template <class Arg>
void log_intake(const IntakeSettings &s, const char *level, const IntakePort &port,
                const char *tmpl, Arg &&arg) {
    log_event(s.log, level, "dyn", prefixed(port, tmpl).c_str(), std::forward<Arg>(arg));
}

void send(py::handle request, py::handle reply) {
    request.attr("sendall")(reply);
}

// The parsed message, or nothing when it was refused and answered. Every failure of receiving,
// decoding, testing and parsing ends here with the error reply.
std::optional<py::object> received_value(py::handle request, const IntakePort &port,
                                         const IntakeSettings &s) {
    std::optional<py::object> value;
    auto failure = guarded([&] {
        py::object data = core_attr("kw_socket_receiver")(request);
        py::object text = data.attr("decode")("utf-8"); // strict: no byte is replaced or dropped
        if (!truthy(text)) {
            log_intake(s, "info", port, msg_empty);
            send(request, s.error_reply);
            return;
        }
        if (!truthy(core_attr("is_json")(text))) {
            log_intake(s, "warn", port, msg_not_json, quoted(text));
            send(request, s.error_reply);
            return;
        }
        py::object parsed;
        auto unreadable =
            guarded([&] { parsed = py::module_::import("json").attr("loads")(text); });
        if (unreadable) {
            log_intake(s, "error", port, msg_unreadable_json, *unreadable);
            send(request, s.error_reply);
            return;
        }
        value = parsed;
    });
    if (!failure)
        return value;
    auto handling_failure = guarded([&] {
        log_intake(s, "error", port, msg_receive_failed, *failure);
        silently([&] { send(request, s.error_reply); });
    });
    if (handling_failure) {
        log_intake(s, "warn", port, msg_receive_handling_failed, *handling_failure);
        silently([&] { send(request, s.error_reply); });
    }
    return std::nullopt;
}

} // namespace

IntakeSettings prepare_intake(py::handle handler) {
    py::object server = handler.attr("server");
    IntakeSettings s;
    s.log = server.attr("_log");
    s.debug = server.attr("_debug");
    s.openapi_schemas_data = core_attr("ns").attr("openapi_schemas_data");
    py::dict error;
    error["status"] = "error";
    s.error_reply = py::module_::import("json").attr("dumps")(error).attr("encode")("utf-8");
    return s;
}

std::optional<IntakeRecord> receive_record(py::handle handler, const IntakePort &port,
                                           const IntakeSettings &s) {
    py::object request = handler.attr("request");
    std::optional<py::object> value = received_value(request, port, s);
    if (!value)
        return std::nullopt;

    // Members are counted after parsing: a name given twice counts once.
    Py_ssize_t count = py::len(*value);
    if (count <= fewest_members_refused) {
        log_intake(s, "error", port, msg_member_count, count);
        send(request, s.error_reply);
        return std::nullopt;
    }

    IntakeRecord record;
    record.jdata = *value;
    auto missing = guarded([&] {
        record.vhost = (*value)[py::str("vhost")];
        record.request_id = (*value)[py::str("request_id")];
    });
    if (missing) {
        log_intake(s, "error", port, msg_no_vhost_or_id, *missing);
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

} // namespace vexa
