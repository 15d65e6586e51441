/*
 * Fetches the country-code table in one attempt of two guarded stages. The first builds the URL,
 * sends the GET and keeps the answer; the second parses the body, checks its status and passes the
 * table on. The second runs only after a 20x answer, so a failed or refused request never reaches
 * the installer.
 */
#include "api_exchange/zozov.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "core/scoped.hpp"

namespace vexa {

namespace {

constexpr const char *msg_answer_refused =
    "An error occurred while processing the data for from ZozOV server: {}";
constexpr const char *msg_answer_unreadable =
    "An error occurred while processing data from ZozOV server: {}";
constexpr const char *msg_request_failed =
    "An error occurred while receiving data from ZozOV server: {}";

// PyNumber_Add returns a new reference, or null with the Python error set, so its result goes
// through checked() before it is used as an object.
py::object concat(py::handle a, py::handle b) {
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}

// The answer without its "status", as JSON text, goes to the installer, which replaces cc.db
// only when the content changed.
void install_table(py::handle answer, py::handle fname, py::handle fdir, py::handle log) {
    py::object json = py::module_::import("json");
    py::object data = json.attr("loads")(answer.attr("text"));
    if (!status_success(data))
        return;
    // The member is removed only after the check above has read it, and before the dump, so that
    // it does not become part of the file's content.
    remove_member(data, "status");
    // Loading and dumping again evens out the white space of the answer, so a table that differs
    // only in its spacing gives the installer the same text.
    core_attr("nginx_save_data")("cc", fdir, fname, json.attr("dumps")(data), log);
}

} // namespace

void get_zozov(py::object fname, py::object fdir, py::object geo_token, py::object sys_proxy,
               py::object headers, py::object log) {
    py::object answer;
    bool accepted_status = false;
    auto failure = guarded([&] {
        Released session(core_attr("init_session")());
        // Built inside the guard because the addition raises for a token that is not text, such as
        // None; that is then logged as a failed request.
        py::object url =
            concat(concat(core_attr("zozov_api_uri"), py::str("geo_token=")), geo_token);
        answer = session->attr("get")(url, "proxies"_a = sys_proxy, "headers"_a = headers,
                                      "verify"_a = core_attr("vendor_tls_verify"),
                                      "timeout"_a = vendor_geo_timeout_s);
        accepted_status = answered_20x(answer);
    });
    if (failure) {
        log_failed_request(log, "geo", msg_request_failed, *failure);
        return;
    }
    if (!accepted_status) {
        log_event(log, "error", "geo", msg_answer_refused, answer);
        return;
    }
    failure = guarded([&] { install_table(answer, fname, fdir, log); });
    if (failure)
        log_event(log, "error", "geo", msg_answer_unreadable, masked(*failure));
}

} // namespace vexa
