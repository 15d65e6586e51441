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

} // namespace vexa
