// What a failure's text says, and what it must never say.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The category of a failed request: "network" when the client's error text names a proxy,
// connection or connect time-out failure, otherwise `otherwise` ("api", "geo", ...).
const char *error_class(py::handle text, const char *otherwise = "api");

// The text with every secret it may carry replaced by "***": the value of a geo_token query
// parameter and the user information (user:password@) of a URL. Texts of the HTTP client's errors
// quote the whole request URL, proxy URLs may carry credentials.
py::str masked(py::handle text);

// A peer's text as a message quotes it: at most the first quoted_text_limit characters of
// str(value), then " … (N characters)" when it is longer. A peer must not fill the log or the event
// collector with what it sends.
inline constexpr Py_ssize_t quoted_text_limit = 1024;
py::str quoted(py::handle value);

// How every exchange logs a request that failed before any answer came: level "error", category
// error_class(failure, otherwise), and the message `tmpl` filled with `values`, the last of which
// is the failure's text. The message goes out masked whole: the client's error text quotes the
// request URL (tokens and all) and proxy URLs may carry credentials. The category is read from
// the whole masked failure, so nothing of a secret decides it either; the message quotes it
// bounded, as that URL may carry a peer's text.
template <class... Values>
void log_failed_request(py::handle log, const char *otherwise, const char *tmpl,
                        const Values &...values) {
    static_assert(sizeof...(Values) > 0, "the failure's text is the message's last value");
    py::list filled;
    (filled.append(values), ...);
    py::str failure = masked(filled[sizeof...(Values) - 1]);
    filled[sizeof...(Values) - 1] = quoted(failure);
    log_event(log, "error", error_class(failure, otherwise),
              masked(py::str(tmpl).attr("format")(*filled)));
}

// Compiles the masking expressions; called at import, so no thread or child compiles them.
void prepare_failure_text();

} // namespace vexa
