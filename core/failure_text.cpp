/*
 * Turns a failure's text into what a message may carry: a category, a copy with its secrets
 * starred out, and a quotation of bounded length. Categorising and masking share expressions
 * compiled once per process, so asking for them early is all the preparation needed.
 */
#include "core/failure_text.hpp"

#include "core/kept_objects.hpp"

namespace vexa {

namespace {

struct SecretPatterns {
    py::object network_error;
    py::object token;
    py::object user_info;
};

const SecretPatterns &secret_patterns() {
    return kept([] {
        return SecretPatterns{re_compile("ProxyError|ConnectionError|ConnectTimeout"),
                              re_compile("(geo_token=)[^&\\s'\"#]*"),
                              re_compile("([A-Za-z][A-Za-z0-9+.-]*://)[^/\\s@'\"]*@")};
    });
}

} // namespace

const char *error_class(py::handle text, const char *otherwise) {
    if (!secret_patterns().network_error.attr("search")(py::str(text)).is_none())
        return "network";
    return otherwise;
}

py::str masked(py::handle text) {
    const SecretPatterns &p = secret_patterns();
    // The first group is put back, so "geo_token=ab&x=1" becomes "geo_token=***&x=1".
    py::object out = p.token.attr("sub")("\\g<1>***", py::str(text));
    return p.user_info.attr("sub")("\\g<1>***@", out);
}

void prepare_failure_text() {
    secret_patterns();
}

py::str quoted(py::handle value) {
    py::str text(value);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    // The limit counts characters, not bytes: 1024 pass whole, 1025 are cut.
    if (length <= quoted_text_limit)
        return text;
    py::object head = checked(PyUnicode_Substring(text.ptr(), 0, quoted_text_limit));
    return format("{} … ({} characters)", head, length);
}

} // namespace vexa
