/*
 * Tests on Python answers: status_success looks for its key through has_member, whose Python
 * errors reach the caller as exceptions.
 */
#include "api_exchange/http_answer.hpp"

namespace vexa {

bool answered_20x(py::handle answer) {
    // Compared as text: 204 passes, 210 does not.
    return starts_with(py::str(answer.attr("status_code")), "20");
}

bool has_member(py::handle value, const char *key) {
    // Python's "in": a key of a mapping, a substring of a text.
    int found = PySequence_Contains(value.ptr(), py::str(key).ptr());
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}

bool status_success(py::handle value) {
    // Order matters: None or empty stops here, before a lookup that would raise.
    return truthy(value) && has_member(value, "status") &&
           py_equal(value[py::str("status")], "success");
}

} // namespace vexa
