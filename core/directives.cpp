/*
 * Reads one setting from a directive line and completes configured URLs. get_api_and_proxy finds
 * the token, cuts its prefix and has add_url_schema supply a missing scheme. The result is URL
 * text for the host, a proxy mapping for any other name, and False when the line has no such
 * token.
 */
#include "core/directives.hpp"

namespace vexa {

namespace {

constexpr const char *msg_adding_schema_url_failed =
    "An error occurred while adding the schema to URL: {}";

py::dict proxy_map(py::handle url) {
    py::dict proxies;
    proxies["http"] = url;
    proxies["https"] = url;
    return proxies;
}

// The first token (";" trimmed at its ends) that begins with the prefix, or nothing.
std::optional<py::object> first_token_with(py::handle line, py::handle prefix) {
    // The prefix must open the token: "host=a.b;" gives "host=a.b", while "xhost=a.b" is passed
    // over.
    for (py::handle token : line.attr("split")()) {
        py::object trimmed = token.attr("strip")(";");
        if (starts_with(trimmed, prefix))
            return trimmed;
    }
    return std::nullopt;
}

} // namespace

py::object get_api_and_proxy(py::object cur, py::object s, py::object log) {
    bool host = py_equal(cur, "host");
    py::object prefix = host ? py::str("host=") : cur + py::str("_proxy=");
    auto token = first_token_with(s, prefix);
    if (!token)
        return py::bool_(false);
    // An empty value or "none" means set to nothing, which callers can tell from the False of an
    // absent token by its type.
    py::object value = token->attr("replace")(prefix, "");
    if (py_equal(value, "") || py_equal(value, "none"))
        return host ? py::object(py::str("")) : py::object(proxy_map(py::none()));

    py::object url = add_url_schema(value, log);
    if (!host)
        return proxy_map(url);
    if (!has_member(url, "/kw-api"))
        url = url + py::str("/kw-api/");
    return py::module_::import("url_normalize").attr("url_normalize")(url);
}

py::object add_url_schema(py::object url, py::object log) {
    py::object completed = url;
    auto failure = guarded([&] {
        py::object scheme =
            py::module_::import("re").attr("match")("^https?://", url.attr("lower")());
        if (scheme.is_none())
            completed = py::str("http://") + url;
    });
    if (failure) {
        log_event(log, "error", "settings", msg_adding_schema_url_failed, *failure);
        return url;
    }
    return completed;
}

} // namespace vexa
