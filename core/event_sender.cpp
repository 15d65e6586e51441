#include "core/event_sender.hpp"

#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "core/network.hpp"

namespace vexa {

namespace {

constexpr const char *msg_queue_failed =
    "An error occurred while processing data from Kelvora WAF Event Collector queue: {}";
constexpr const char *msg_ip_lookup_process_failed =
    "An error occurred during the IP lookup process: {}";
constexpr const char *msg_processing_event_message_failed =
    "An error occurred while processing event message: {}";
constexpr const char *msg_processing_failed = "An error occurred while processing data from {}: {}";
constexpr const char *msg_sending_failed = "An error occurred while sending data to {}: {}";

// Any routable address: connecting a UDP socket sends nothing, it only makes the system pick
// the interface (and so the address) it would use.
constexpr const char *route_probe_host = "10.254.254.254";
constexpr int route_probe_port = 1;
constexpr int collector_timeout_s = 30;

py::str own_address(py::handle log) {
    py::object socket = py::module_::import("socket");
    py::object probe;
    auto failure = guarded([&] {
        probe = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_DGRAM"));
        probe.attr("settimeout")(0);
    });
    if (failure) {
        if (probe)
            silently([&] { probe.attr("close")(); });
        log_event(log, "error", "network", msg_ip_lookup_process_failed, *failure);
        return py::str("");
    }
    py::str ip("127.0.0.1");
    silently([&] {
        probe.attr("connect")(py::make_tuple(route_probe_host, route_probe_port));
        ip = py::str(probe.attr("getsockname")()[py::int_(0)]);
    });
    silently([&] { probe.attr("close")(); });
    return ip;
}

// Takes every waiting record in one exchange with the manager. Two exchanges a record (a test for
// empty, then a take) fell behind the records of a sustained attack, and the manager held the
// backlog between passes.
py::list drain_events(bool keep, py::handle log) {
    py::list kept;
    py::list items;
    py::object error = caught([&] { items = core_attr("q_ec").attr("take")(); });
    if (error) {
        log_event(log, "error", "misc", msg_queue_failed, error);
        return kept;
    }
    for (py::handle item : items)
        if (keep && truthy(item))
            append(kept, item);
    return kept;
}

py::dict event_of(py::handle record, py::handle ip, py::handle uuid) {
    py::dict event;
    event["ip"] = ip;
    event["uuid"] = uuid;
    for (const char *member : {"agent", "level", "category", "timestamp"})
        event[member] = record[member];
    py::object utf8 = record["description"].attr("encode")("utf-8");
    event["description"] =
        py::module_::import("base64").attr("b64encode")(utf8).attr("decode")("ascii");
    return event;
}

py::list events_of(py::handle records, py::handle ip, py::handle uuid, py::handle log) {
    py::list events;
    for (py::handle record : records) {
        auto failure = guarded([&] { events.append(event_of(record, ip, uuid)); });
        if (failure)
            log_event(log, "error", "misc", msg_processing_event_message_failed, *failure);
    }
    return events;
}

// Success is a 20x answer whose body is a JSON object with "status" equal to "success".
bool accepted(py::handle answer, py::handle url, py::handle log) {
    if (!answered_20x(answer))
        return false;
    bool success = false;
    auto failure = guarded([&] {
        py::object body = py::module_::import("json").attr("loads")(answer.attr("text"));
        // Any other JSON value is an unsuccessful answer, not a failure to read one.
        success = py_equal(member_or_none(body, "status"), "success");
    });
    if (failure)
        log_event(log, "error", "api", msg_processing_failed, url, *failure);
    return success;
}

} // namespace

bool send_log_to_event_collector(py::object event_status, py::object url, py::object key,
                                 py::object uuid, py::object headers, py::object proxies,
                                 py::object log) {
    py::str ip = own_address(log);
    bool success = false;
    auto failure = guarded([&] {
        py::list records = drain_events(truthy(event_status), log);
        py::dict batch;
        batch["key"] = key;
        batch["events"] = events_of(records, ip, uuid, log);
        py::object body = py::module_::import("json").attr("dumps")(batch);

        py::object session = init_session();
        py::object request_headers = headers.attr("copy")();
        request_headers["Content-type"] = "application/json";
        py::object answer = session.attr("post")(
            url, "data"_a = body, "headers"_a = request_headers, "proxies"_a = proxies,
            "verify"_a = true, "timeout"_a = collector_timeout_s);
        success = accepted(answer, url, log);
    });
    if (failure)
        log_failed_request(log, "api", msg_sending_failed, url, *failure);
    return success;
}

} // namespace vexa
