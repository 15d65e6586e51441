/*
 * Judges success from the status code's text and from a decoded value's "status" member.
 */
#include "core/http_answer.hpp"

namespace vexa {

bool answered_20x(py::handle answer) {
    return starts_with(py::str(answer.attr("status_code")), "20");
}

bool status_success(py::handle value) {
    return truthy(value) && has_member(value, "status") &&
           py_equal(value[py::str("status")], "success");
}

} // namespace vexa
