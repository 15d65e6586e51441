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

// Compiles the masking expressions; called at import, so no thread or child compiles them.
void prepare_failure_text();

} // namespace vexa
