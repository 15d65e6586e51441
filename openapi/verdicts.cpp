#include "openapi/verdicts.hpp"

#include "core/py_boundary.hpp"

namespace vexa {

py::list pass_verdict() {
    py::list verdict;
    verdict.append(py::bool_(true));
    return verdict;
}

py::list fail_verdict(py::handle description) {
    py::list verdict;
    verdict.append(py::bool_(false));
    verdict.append(description);
    return verdict;
}

bool verdict_passed(py::handle verdict) {
    return truthy(member(verdict, py::int_(0)));
}

py::object verdict_description(py::handle verdict) {
    return member(verdict, py::int_(1));
}

// A character that UTF-8 cannot carry (a lone surrogate) is written as its escape, so that it
// cannot make the finding itself fail.
py::object make_finding(py::handle tag, py::handle description) {
    py::object raw = description.attr("encode")("utf-8", "backslashreplace");
    py::object encoded =
        py::module_::import("base64").attr("b64encode")(raw).attr("decode")("ascii");
    return py::reinterpret_borrow<py::object>(tag) + encoded;
}

} // namespace vexa
