#include "api_exchange/dv_sender.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "core/scoped.hpp"

#include <algorithm>
#include <vector>

namespace vexa {

namespace {

constexpr const char *msg_preparing = "The data is being prepared for sending to Kelvora WAF DV";
constexpr const char *msg_encoding_failed =
    "An error occurred while encoding data before sending to Kelvora WAF DV: {}";
constexpr const char *msg_sent = "The request has been sent to Kelvora WAF DV: {}";
constexpr const char *msg_refused =
    "An error occurred while interacting with Kelvora WAF DV, retrying after 30 seconds: {}";
constexpr const char *msg_send_failed = "An error occurred while sending data to {}: {}";
constexpr const char *msg_run_failed = "An error occurred in dv_sender: {}";

// The upload body: the record's UTF-8 bytes in Base64. A record that cannot be encoded is sent as
// it is.
py::object encoded(py::handle item, py::handle log) {
    py::object data = py::reinterpret_borrow<py::object>(item);
    auto failure = guarded([&] {
        data = py::module_::import("base64").attr("b64encode")(item.attr("encode")("utf-8"));
    });
    if (failure)
        log_event(log, "error", "api", msg_encoding_failed, *failure);
    return data;
}

// One attempt over the run's session: true when DV took the record.
bool upload(py::handle session, py::handle data, py::handle set_dv_data_uri, py::handle api_proxy,
            py::handle headers, py::handle cookie, py::handle log) {
    // The WAF API's own limit: an answer that never comes must not hold the records behind it.
    py::object answer = session.attr("post")(
        set_dv_data_uri, "data"_a = data, "headers"_a = headers, "proxies"_a = api_proxy,
        "cookies"_a = cookie, "verify"_a = true, "timeout"_a = waf_api_timeout);
    if (answered_20x(answer)) {
        log_event(log, "info", "api", msg_sent, answer);
        return true;
    }
    log_event(log, "error", "api", msg_refused, answer);
    return false;
}

// No answer came back (refused or failed connection, proxy, certificate, time-out): DV may take
// the record later, like after a refused upload. Any other failure is the record's own.
bool transport_failure(py::handle error) {
    py::object exceptions = py::module_::import("requests").attr("exceptions");
    return PyObject_IsInstance(error.ptr(), py::make_tuple(exceptions.attr("ConnectionError"),
                                                           exceptions.attr("Timeout"))
                                                .ptr()) == 1;
}

void send_record(py::handle session, py::handle data, py::handle set_dv_data_uri,
                 py::handle api_proxy, py::handle headers, py::handle cookie, py::handle log) {
    for (;;) {
        bool sent = false;
        py::object error = caught([&] {
            sent = upload(session, data, set_dv_data_uri, api_proxy, headers, cookie, log);
        });
        if (!error) {
            if (sent)
                return;
            wait_seconds(dv_retry_s);
            continue;
        }
        log_failed_request(log, "api", msg_send_failed, set_dv_data_uri, py::str(error));
        if (!transport_failure(error)) {
            wait_seconds(dv_dropped_pause_s);
            return;
        }
        wait_seconds(dv_retry_s);
    }
}

} // namespace

void dv_sender(py::object data_list, py::object set_dv_data_uri, py::object api_proxy,
               py::object headers, py::object cookie, py::object log, py::object debug) {
    auto failure = guarded([&] {
        if (truthy(debug))
            log_event(log, "debug", "ml", msg_preparing);
        py::list records;
        for (py::handle item : data_list)
            if (truthy(item))
                append(records, item);
        // A backlog is spread over a few kept connections, a record each in turn: one connection
        // of a service busy with an attack posts only some dozens of records a second.
        size_t connections = std::min<size_t>(dv_sender_connections,
                                              (py::len(records) + dv_records_per_connection - 1) /
                                                  dv_records_per_connection);
        std::vector<py::list> shares(std::max<size_t>(connections, 1));
        for (size_t i = 0; i < py::len(records); ++i)
            append(shares[i % shares.size()], records[i]);
        auto send_share = [=](py::list share) {
            auto failed = guarded([&] {
                // Kept from one record to the next; each record is still a POST of its own.
                Released session(core_attr("init_session")());
                for (py::handle item : share)
                    send_record(*session, encoded(item, log), set_dv_data_uri, api_proxy, headers,
                                cookie, log);
            });
            if (failed)
                log_event(log, "error", "api", msg_run_failed, *failed);
        };
        py::list others;
        py::object thread_class = py::module_::import("threading").attr("Thread");
        for (size_t i = 1; i < shares.size(); ++i) {
            py::object thread =
                thread_class("target"_a = py::cpp_function(send_share),
                             "args"_a = py::make_tuple(shares[i]), "daemon"_a = true);
            thread.attr("start")();
            append(others, thread);
        }
        send_share(shares[0]);
        for (py::handle thread : others)
            thread.attr("join")();
    });
    if (failure)
        log_event(log, "error", "api", msg_run_failed, *failure);
}

void update_dv_data_df(py::object dv_data_df) {
    core_attr("ns").attr("dv_data_df") = dv_data_df;
}

} // namespace vexa
