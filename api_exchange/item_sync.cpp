#include "api_exchange/item_sync.hpp"

#include "api_exchange/file_install.hpp"
#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "core/kept_objects.hpp"
#include "core/scoped.hpp"

#include <algorithm>
#include <optional>

namespace vexa {

namespace {

constexpr const char *msg_receive_failed = "An error occurred while receiving data from {}: {}";
constexpr const char *msg_requested = "Request data from {}: {}";
constexpr const char *msg_processing_failed = "An error occurred while processing data from {}: {}";
constexpr const char *msg_openapi_not_json =
    "An error occurred while reading data in JSON format from {}: {}";
constexpr const char *msg_not_json_object =
    "An error occurred while receiving data from {}: the data is not in JSON format: {}";
constexpr const char *msg_save_failed = "An error occurred while saving data to file {}: {}";
constexpr const char *msg_reset_failed =
    "An error occurred while deleting certs, private or dh directory: {}";
constexpr const char *msg_step_failed = "An error occurred in pel_openapi_nginx_processing: {}";

constexpr const char *text_no_success = "the data has no \"success\" status";
constexpr const char *text_no_marker = "the data has no \"success\" status marker";

// The marker that a marked database answer carries, in literal notation exactly like this.
constexpr const char *status_success = "{'status': 'success'}";
constexpr const char *nginx_format_query = "?format=nginx";
constexpr const char *db_dir_part = "/kwaf/conf/global/db/";

enum class Kind { settings, openapi, item_list, nginx_text, marked };

// A URL carries no secret of ours today, but a proxy URL in a client's error text may carry
// credentials: every message of the exchange goes out masked.
template <class... Args>
void report(py::handle log, const char *level, const char *category, const char *tmpl,
            Args &&...args) {
    log_event(log, level, category, masked(format(tmpl, std::forward<Args>(args)...)));
}

const py::object &kwaf_limit_pattern() {
    return kept([] { return re_compile("kwaf_limit\\s*"); });
}

py::object post(py::handle session, py::handle url, py::handle auth_data, py::handle headers,
                py::handle proxies) {
    return session.attr("post")(url, "headers"_a = headers, "proxies"_a = proxies,
                                "data"_a = auth_data, "verify"_a = true,
                                "timeout"_a = waf_api_timeout);
}

// The nginx items are asked for in nginx's own syntax.
py::object extended(py::handle url) {
    for (const char *suffix : {"/nginx/get_nginx", "/nginx/get_vhost", "/nginx/get_upstream"})
        if (ends_with(url, suffix))
            return checked(PyNumber_Add(url.ptr(), py::str(nginx_format_query).ptr()));
    return py::reinterpret_borrow<py::object>(url);
}

Kind kind_of(py::handle url, py::handle fname) {
    if (truthy(fname) && has_member(fname, "settings.db"))
        return Kind::settings;
    if (has_member(url, "/get_openapi_"))
        return Kind::openapi;
    if (has_member(url, "/nginx/get_certificate") || has_member(url, "/nginx/get_dhparam"))
        return Kind::item_list;
    if (has_member(url, "/nginx/get_"))
        return Kind::nginx_text;
    return Kind::marked;
}

// One JSON object per line, one setting each; "kwaf_limit" and the white space behind it are
// taken out of the values.
std::optional<py::object> settings_lines(py::handle url, py::handle text, py::handle log) {
    py::object settings = py::module_::import("ast").attr("literal_eval")(text);
    if (!truthy(settings) || !has_member(settings, "status") ||
        !py_equal(settings[py::str("status")], "success")) {
        // An answer that is not a success is no content: installing it would wipe the settings.
        report(log, "error", "api", msg_receive_failed, url, text_no_success);
        return std::nullopt;
    }
    remove_member(settings, "status");
    py::object dumps = py::module_::import("json").attr("dumps");
    py::list lines;
    for (py::handle item : settings.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (truthy(value) && has_member(value, "kwaf_limit"))
            value = kwaf_limit_pattern().attr("sub")("", value);
        py::dict line;
        line[name] = value;
        lines.append(dumps(line));
    }
    return py::str("\n").attr("join")(lines);
}

std::optional<py::object> openapi_data(py::handle url, py::handle text, py::handle log) {
    auto failure = guarded([&] { py::module_::import("json").attr("loads")(text); });
    if (failure) {
        // Not written: an empty bundle would switch the OpenAPI inspection off.
        report(log, "error", "api", msg_openapi_not_json, url, *failure);
        return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(text);
}

// The list of certificate or dhparam items; None when the WAF API holds none.
std::optional<py::object> item_list(py::handle url, py::handle text, py::handle log) {
    py::object d = py::module_::import("json").attr("loads")(text);
    if (!PyDict_Check(d.ptr())) {
        report(log, "error", "api", msg_not_json_object, url, d);
        return std::nullopt;
    }
    py::object status = d[py::str("status")];
    if (py_equal(status, "success"))
        return d[py::str("configuration")];
    if (py_equal(status, "none"))
        return py::none();
    if (py_equal(status, "fail"))
        report(log, "error", "api", msg_receive_failed, url, d[py::str("description")]);
    else
        report(log, "error", "api", msg_receive_failed, url, d);
    return std::nullopt;
}

std::optional<py::object> marked_database(py::handle url, py::handle text, py::handle log) {
    if (!has_member(text, status_success)) {
        // Without the marker the answer is an error page, not an empty database.
        report(log, "error", "api", msg_receive_failed, url, text_no_marker);
        return std::nullopt;
    }
    return text.attr("replace")(status_success, "").attr("strip")();
}

// The item's file content, or nothing when the answer is not content (already reported).
std::optional<py::object> content_of(Kind kind, py::handle url, py::handle text, py::handle log) {
    switch (kind) {
    case Kind::settings:
        return settings_lines(url, text, log);
    case Kind::openapi:
        return openapi_data(url, text, log);
    case Kind::item_list:
        return item_list(url, text, log);
    case Kind::nginx_text:
        break;
    case Kind::marked:
        return marked_database(url, text, log);
    }
    return py::reinterpret_borrow<py::object>(text);
}

// No item listed: the directories are emptied, so nginx finds no certificate it should not serve.
// Each folder itself stays, with its owner and mode: the private-key folder stays private.
bool reset_directories(bool certificates, py::handle fdir, py::handle log) {
    auto failure = guarded([&] {
        py::list dirs;
        if (certificates) {
            dirs.append(fdir[py::int_(0)]);
            dirs.append(fdir[py::int_(1)]);
        } else {
            dirs.append(fdir);
        }
        py::object os = py::module_::import("os");
        py::object path = os.attr("path");
        py::object rmtree = py::module_::import("shutil").attr("rmtree");
        for (py::handle dir : dirs) {
            if (!truthy(path.attr("exists")(dir)))
                continue;
            for (py::handle name : os.attr("listdir")(dir)) {
                py::object entry = path.attr("join")(dir, name);
                if (truthy(path.attr("isdir")(entry)) && !truthy(path.attr("islink")(entry)))
                    rmtree(entry);
                else
                    os.attr("remove")(entry);
            }
        }
    });
    if (failure)
        report(log, "error", "api", msg_reset_failed, *failure);
    return !failure;
}

bool put_in_place(Kind kind, py::handle url, py::handle fname, py::handle fdir, py::handle content,
                  py::handle log) {
    bool in_place = true;
    auto failure = guarded([&] {
        if (kind == Kind::item_list) {
            bool certificates = has_member(url, "/nginx/get_certificate");
            const char *t = certificates ? "certificate" : "dhparam";
            if (!truthy(content)) {
                in_place = reset_directories(certificates, fdir, log);
                return;
            }
            for (py::handle item : content) {
                py::object name = item[py::str("name")];
                in_place = install_item(py::str(t), fdir, name, item, log) && in_place;
            }
        } else if (has_member(fname, db_dir_part)) {
            in_place = install_item(py::str("dyn_db"), fdir, fname, content, log);
        } else {
            // Read by nginx or the OpenAPI inspection at their next load; no reload here.
            write_replacing(fname, content, FileMode::as_before);
        }
    });
    if (failure)
        report(log, "error", "os", msg_save_failed, fname, *failure);
    return in_place && !failure;
}

py::object monotonic_now() {
    return py::module_::import("time").attr("monotonic")();
}

// An item whose download failed is asked for again only after a pause that grows with each
// failure, so an answer that can never be installed costs the WAF API a download, and the log an
// error, only now and then instead of every pass. The pause belongs to the hash that failed: a
// new hash is downloaded at once.
bool download_due(py::handle url, py::handle cur_hash) {
    py::object retry = member_or(core_attr("item_retries"), url, py::none());
    if (retry.is_none() || !py_equal(retry[py::int_(0)], cur_hash))
        return true;
    return !py_compare(monotonic_now(), retry[py::int_(2)], Py_LT);
}

void note_download(py::handle url, py::handle cur_hash, bool in_place) {
    py::object retries = core_attr("item_retries");
    if (in_place) {
        retries.attr("pop")(url, py::none());
        return;
    }
    double pause = item_retry_first_s;
    py::object retry = member_or(retries, url, py::none());
    if (!retry.is_none() && py_equal(retry[py::int_(0)], cur_hash))
        pause = std::min(retry[py::int_(1)].cast<double>() * 2, item_retry_longest_s);
    // Scaled like every wait of the service, so tests see the schedule in short time.
    retries[url] = py::make_tuple(cur_hash, pause, monotonic_now() + py::float_(scaled(pause)));
}

// The item's current hash from a 20x answer: JSON for the nginx items, a mapping literal for the
// others.
py::object hash_of(py::handle url, py::handle answer) {
    py::object text = answer.attr("text");
    if (!truthy(text) || !has_member(text, "status"))
        return py::bool_(false);
    py::object parsed = has_member(url, "/nginx/get_")
                            ? py::module_::import("json").attr("loads")(text)
                            : py::module_::import("ast").attr("literal_eval")(text);
    py::object status = parsed[py::str("status")];
    if (py_equal(status, "none"))
        return py::str("none");
    if (py_equal(status, "success"))
        return py::str(parsed[py::str("hash")]);
    return py::bool_(false);
}

} // namespace

void prepare_item_sync() {
    kwaf_limit_pattern();
}

bool download_item(py::handle url_in, py::handle fname, py::handle fdir, py::handle auth_data,
                   py::handle headers, py::handle proxies, py::handle log) {
    py::object url = py::reinterpret_borrow<py::object>(url_in);
    py::object answer;
    auto failure = guarded([&] {
        py::object session = core_attr("init_session")();
        Released closing(session);
        url = extended(url);
        answer = post(session, url, auth_data, headers, proxies);
    });
    if (failure) {
        log_failed_request(log, "api", msg_receive_failed, url, *failure);
        return false;
    }
    report(log, "info", "api", msg_requested, url, answer);
    if (!answered_20x(answer)) {
        report(log, "error", "api", msg_receive_failed, url, answer);
        return false;
    }

    bool in_place = false;
    failure = guarded([&] {
        Kind kind = kind_of(url, fname);
        std::optional<py::object> content = content_of(kind, url, answer.attr("text"), log);
        if (content)
            in_place = put_in_place(kind, url, fname, fdir, *content, log);
    });
    if (failure)
        report(log, "error", "api", msg_receive_failed, url, *failure);
    return in_place && !failure;
}

void pel_openapi_nginx_get_data(py::object url, py::object fname, py::object fdir,
                                py::object auth_data, py::object headers, py::object proxies,
                                py::object log) {
    download_item(url, fname, fdir, auth_data, headers, proxies, log);
}

py::object pel_openapi_nginx_get_hash(py::object url, py::object auth_data, py::object headers,
                                      py::object proxies, py::object log, py::object debug) {
    py::object result = py::bool_(false);
    auto failure = guarded([&] {
        if (!truthy(url)) {
            result = py::none();
            return;
        }
        py::object session = core_attr("init_session")();
        Released closing(session);
        py::object answer = post(session, url, auth_data, headers, proxies);
        if (truthy(debug))
            report(log, "debug", "api", msg_requested, url, answer);
        if (!answered_20x(answer)) {
            report(log, "error", "api", msg_receive_failed, url, answer);
            return;
        }
        auto processing = guarded([&] { result = hash_of(url, answer); });
        if (processing)
            report(log, "error", "api", msg_processing_failed, url, *processing);
    });
    if (failure) {
        log_failed_request(log, "api", msg_receive_failed, url, *failure);
        return py::bool_(false);
    }
    return result;
}

py::object pel_openapi_nginx_processing(py::object last_hash, py::object fname, py::object fdir,
                                        py::object url, py::object key, py::object headers,
                                        py::object api_proxy, py::object log, py::object debug) {
    py::object result = py::bool_(false);
    auto failure = guarded([&] {
        py::object data_uri = url;
        py::object hash_uri = checked(PyNumber_Add(url.ptr(), py::str("_hash").ptr()));
        py::object proxies = api_proxy;
        py::dict key_member;
        key_member["key"] = key;
        py::object auth_data = key_member;
        // A copy: the caller's headers go unchanged to its other items.
        py::object hdrs = headers.attr("copy")();
        if (has_member(url, "/get_openapi_")) {
            auth_data = py::module_::import("json").attr("dumps")(key_member);
            hdrs[py::str("Content-type")] = "application/json";
        }

        py::object cur_hash =
            pel_openapi_nginx_get_hash(hash_uri, auth_data, hdrs, proxies, log, debug);
        if (!truthy(cur_hash))
            return;
        if (!truthy(last_hash) || py_compare(last_hash, cur_hash, Py_NE)) {
            // The hash is handed back only for content that is in place; otherwise the caller
            // keeps its old hash and a later pass downloads again, once the item's pause is over.
            if (!download_due(data_uri, cur_hash))
                return;
            bool in_place = download_item(data_uri, fname, fdir, auth_data, hdrs, proxies, log);
            note_download(data_uri, cur_hash, in_place);
            if (!in_place)
                return;
        }
        result = cur_hash;
    });
    if (failure) {
        report(log, "error", "api", msg_step_failed, *failure);
        return py::bool_(false);
    }
    return result;
}

} // namespace vexa
