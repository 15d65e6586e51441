/*
 * Serves one JSON message per connection on the management port. The parsed message goes to
 * dispatch, which chooses by member name, "command" ahead of "geoip", and answers anything else
 * with the intake's error reply. A command must pass the key check and then the list of allowed
 * orders before nginx is touched, and either refusal is only logged. A lookup that times out or
 * finds nothing still gets a JSON reply with status "fail". Errors that the steps let through end
 * in mgmt_handle, which logs them.
 */
#include "servers/mgmt_handler.hpp"

#include "core/failure_text.hpp"
#include "core/service_commands.hpp"
#include "servers/waf_intake.hpp"

#include <optional>

namespace vexa {

namespace {

constexpr const char *msg_unknown_kind =
    "MGMT: an error occurred while processing data: unknown command ({})";
constexpr const char *msg_processing_failed = "MGMT: an error occurred while processing data: {}";

constexpr const char *msg_command_received =
    "Nginx reload/restart request received from Kelvora WAF";
constexpr const char *msg_key_mismatch =
    "An error occurred during key validation: the hash from the keys does not match";
constexpr const char *msg_command_refused =
    "An error occurred while checking the command: command \"{}\" not in the allowed list";
constexpr const char *msg_command_running = "Command \"{}\" received from Kelvora WAF";

constexpr const char *msg_geoip_received_id =
    "GeoIP request for {} received from Kelvora WAF (ID: {})";
constexpr const char *msg_geoip_received = "GeoIP request for {} received from Kelvora WAF";
constexpr const char *msg_geoip_timeout = "A timeout occurred while receiving GeoIP data for {}";
constexpr const char *msg_geoip_unwritable =
    "An error occurred while loading GeoIP data into JSON format (data: {}): {}";
constexpr const char *msg_geoip_unreadable =
    "An error occurred while processing GeoIP data in JSON format (data: {}): {}";
constexpr const char *msg_geoip_done_id =
    "GeoIP request for {} ({}) has been processed successfully (ID: {})";
constexpr const char *msg_geoip_done = "GeoIP request for {} ({}) has been processed successfully";
constexpr const char *msg_geoip_failed_id =
    "GeoIP request for {} has been processed unsuccessfully (ID: {})";
constexpr const char *msg_geoip_failed = "GeoIP request for {} has been processed unsuccessfully";

constexpr IntakePort mgmt_port{"MGMT: ", "mgmt", false};

// The orders the port carries out, each with its action of the nginx service that answers.
struct AllowedCommand {
    const char *command;
    const char *action;
};
// Only the action from this table is passed on, never the peer's text. The whole text must be
// equal: "service nginx reload" gives "reload", while the same words with a trailing space give
// nullptr and are refused.
constexpr AllowedCommand l_cmd_list_allow[] = {{"service nginx reload", "reload"},
                                               {"service nginx restart", "restart"}};
// Stands in when the message has no request_id member. It is not empty, so such a lookup is logged
// with ID 0 and its reply carries "0".
constexpr const char *request_id_absent = "0";

// What the steps of one connection share. Each field holds its own reference, so the settings read
// at the start stay the same for the whole message even if the server's attributes are rebound.
struct Connection {
    py::object request;
    py::object log;
    py::object geo_token;
    py::object sys_proxy;
    py::object headers;
    py::object server;
};

void send_text(const Connection &c, py::handle text) {
    c.request.attr("sendall")(text.attr("encode")("utf-8"));
}

void send_error_reply(const Connection &c) {
    c.request.attr("sendall")(intake_error_reply());
}

// The action of an allowed order, nullptr for any other.
const char *allowed_action(py::handle r_cmd) {
    for (const AllowedCommand &allowed : l_cmd_list_allow)
        if (py_equal(r_cmd, allowed.command))
            return allowed.action;
    return nullptr;
}

// The peer proves it knows the installation key by its SHA-1. An empty key proves nothing (its
// digest is public), and the comparison takes the same time wherever the digests differ.
bool key_digest_matches(py::handle key, py::handle r_key_sha1) {
    if (!truthy(key) || !PyUnicode_Check(r_key_sha1.ptr()))
        return false;
    py::object hashlib = py::module_::import("hashlib");
    // hexdigest gives lower-case digits, so a peer's digest in upper case does not match.
    py::object l_key_sha1 = hashlib.attr("sha1")(key.attr("encode")("utf-8")).attr("hexdigest")();
    // Both sides are compared as bytes because compare_digest raises TypeError on text outside
    // ASCII. JSON escapes can also yield a lone surrogate, which strict UTF-8 refuses to encode;
    // "surrogatepass" lets it through, to end as a plain mismatch instead of an error.
    py::object received = r_key_sha1.attr("encode")("utf-8", "surrogatepass");
    py::object expected = l_key_sha1.attr("encode")("ascii");
    return truthy(py::module_::import("hmac").attr("compare_digest")(received, expected));
}

void run_command(const Connection &c, py::object jdata) {
    log_event(c.log, "info", "mgmt", msg_command_received);
    // Both members are read before either check, so a message lacking one raises KeyError here,
    // before nginx is touched, and is logged by mgmt_handle as a processing failure.
    py::object r_key_sha1 = jdata["lic_key_sha1"];
    py::object r_cmd = jdata["command"];
    if (!key_digest_matches(c.server.attr("_key"), r_key_sha1)) {
        log_event(c.log, "error", "mgmt", msg_key_mismatch);
        return;
    }
    // Looked up only after the key has matched, so a peer without the key cannot learn from the
    // log order or the outcome which orders exist.
    const char *action = allowed_action(r_cmd);
    if (!action) {
        log_event(c.log, "error", "mgmt", msg_command_refused, quoted(r_cmd));
        return;
    }
    run_nginx_command(action, c.log, "mgmt", msg_command_running);
}

// The lookup result, or an empty mapping when it took longer than the GeoIP limit.
py::object timed_lookup(const Connection &c, py::handle ip) {
    py::object timeouts = py::module_::import("func_timeout");
    double limit = scaled(core_attr("vexa_geoip_resp_timeout").cast<double>());
    try {
        return timeouts.attr("func_timeout")(
            limit, core_attr("get_geoip"),
            py::make_tuple(ip, c.geo_token, c.sys_proxy, c.headers, c.log));
    } catch (py::error_already_set &e) {
        // FunctionTimedOut is not an ordinary error: only this wait may take it.
        if (!e.matches(timeouts.attr("FunctionTimedOut")))
            throw;
    }
    log_event(c.log, "warn", "geo", msg_geoip_timeout, quoted(ip));
    // An empty mapping fails looked_up, so a timeout takes the same path as a lookup without a
    // result.
    return py::dict();
}

bool looked_up(py::handle data) {
    // None, a list or an empty dict counts as a failed lookup and raises nothing; the cast below
    // relies on this type check.
    if (!PyDict_Check(data.ptr()) || py::len(data) == 0)
        return false;
    py::dict result = py::reinterpret_borrow<py::dict>(data);
    return has_member(result, "status") && py_equal(result["status"], "success");
}

void answer_geoip(const Connection &c, py::object jdata) {
    py::object country = py::str("");
    py::object ip = jdata["geoip"];
    py::str request_id = py::str(request_id_absent);
    if (has_member(jdata, "request_id"))
        request_id = py::str(jdata["request_id"]);
    // False only when the peer sent an empty request_id. A number 7 becomes "7" and a JSON null
    // becomes "None", and both count as identifiers.
    bool with_id = py::len(request_id) != 0;
    // The address and the identifier are the peer's texts: messages quote them bounded.
    py::str ip_text = quoted(ip), id_text = quoted(request_id);
    if (with_id)
        log_event(c.log, "info", "geo", msg_geoip_received_id, ip_text, id_text);
    else
        log_event(c.log, "info", "geo", msg_geoip_received, ip_text);

    py::object json = py::module_::import("json");
    py::dict fail_reply;
    fail_reply["status"] = "fail";
    fail_reply["request_id"] = request_id;
    // The reply is prepared as a failure before the lookup and replaced only by a successful dump
    // further down, so each early way out of that block leaves a valid answer in ret.
    py::object ret = json.attr("dumps")(fail_reply);

    py::object data = timed_lookup(c, ip);
    if (looked_up(data)) {
        if (auto failure = guarded([&] {
                // A result without "cc" raises KeyError, which the outer guard logs as unreadable
                // data. An empty "cc" just leaves the lambda, with no error logged. The failure
                // reply stands in both cases.
                py::object cc = data["cc"];
                if (!truthy(cc))
                    return;
                // Turns the lookup's own dict into the reply. With request_id "7", {"status":
                // "success", "cc": "DE"} becomes {"status": "success", "request_id": "7",
                // "country": "DE"}.
                data["request_id"] = request_id;
                data["country"] = cc;
                remove_member(data, "cc");
                country = data["country"];
                // ret is assigned only once dumps has returned, so a value that JSON cannot hold
                // leaves the failure reply in place.
                if (auto unwritable = guarded([&] { ret = json.attr("dumps")(data); }))
                    log_event(c.log, "error", "geo", msg_geoip_unwritable, data, *unwritable);
            }))
            log_event(c.log, "error", "geo", msg_geoip_unreadable, data, *failure);
    }

    if (truthy(country)) {
        if (with_id)
            log_event(c.log, "info", "geo", msg_geoip_done_id, ip_text, country, id_text);
        else
            log_event(c.log, "info", "geo", msg_geoip_done, ip_text, country);
    } else if (with_id) {
        log_event(c.log, "info", "geo", msg_geoip_failed_id, ip_text, id_text);
    } else {
        log_event(c.log, "info", "geo", msg_geoip_failed, ip_text);
    }
    send_text(c, ret);
}

void dispatch(const Connection &c, py::object parsed) {
    // Valid JSON may also be a list, a number or null, which have no members to choose by. The
    // error raised here is logged by mgmt_handle.
    if (!PyDict_Check(parsed.ptr()))
        raise_error(PyExc_TypeError, py::str("the message is not a JSON object"));
    py::dict jdata = py::reinterpret_borrow<py::dict>(parsed);
    if (has_member(jdata, "command")) {
        run_command(c, jdata);
    } else if (has_member(jdata, "geoip")) {
        answer_geoip(c, jdata);
    } else {
        log_event(c.log, "error", "mgmt", msg_unknown_kind, quoted(jdata));
        send_error_reply(c);
    }
}

} // namespace

void mgmt_handle(py::object self) {
    py::object server = self.attr("server");
    Connection c{.request = self.attr("request"),
                 .log = server.attr("_log"),
                 .geo_token = server.attr("_geo_token"),
                 .sys_proxy = server.attr("_sys_proxy"),
                 .headers = server.attr("_headers"),
                 .server = server};
    std::optional<py::object> jdata =
        receive_message(c.request, mgmt_port, c.log, intake_error_reply());
    // Without a message there is nothing to dispatch. The error reply was handed to
    // receive_message above, so none is sent here.
    if (!jdata)
        return;
    // Keeps a failed step from reaching the server's thread code. It is only logged: answer_geoip
    // may already have begun sending its own reply when it failed.
    if (auto failure = guarded([&] { dispatch(c, *jdata); }))
        log_event(c.log, "error", "mgmt", msg_processing_failed, *failure);
}

} // namespace vexa
