// Text tests on host names and patterns shared by the two record handlers: the interpreter's
// own operations, so a value that is not text fails exactly as it would there.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// `needle in text`.
inline bool occurs_in(py::handle text, py::handle needle) {
    int found = PySequence_Contains(text.ptr(), needle.ptr());
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}

// `text[1:]`.
inline py::object without_first(py::handle text) {
    return checked(PySequence_GetSlice(text.ptr(), 1, PY_SSIZE_T_MAX));
}

// request_id + "," + code, as UTF-8: one answer line of the WAF protocol.
inline py::object waf_answer(py::handle request_id, const char *code) {
    return (request_id + py::str(",") + py::str(code)).attr("encode")("utf-8");
}

} // namespace vexa
