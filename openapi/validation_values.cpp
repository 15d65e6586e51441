#include "openapi/validation_values.hpp"

#include "core/py_boundary.hpp"

namespace vexa::openapi {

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
    return is_true(member(verdict, py::int_(0)));
}

py::object verdict_description(py::handle verdict) {
    return member(verdict, py::int_(1));
}

py::object literal_value(py::handle type, py::object text) {
    if (equals(type, "boolean") && PyUnicode_Check(text.ptr())) {
        if (equals(text, "true"))
            return py::bool_(true);
        if (equals(text, "false"))
            return py::bool_(false);
    }
    py::object value = text;
    guarded([&] { value = py::module_::import("ast").attr("literal_eval")(text); });
    return value;
}

void log_detection(py::handle log, py::handle debug, py::handle request_id,
                   py::handle description) {
    if (is_true(debug))
        log_event(log, "error", "openapi",
                  format("OpenAPI processing result for request {}: {} ({})", request_id,
                         core_attr("openapi_detected_desc"), description));
}

bool zone_holds_secrets(py::handle z) {
    return equals(z, "cookie") || equals(z, "header");
}

py::object names_only(py::handle values) {
    if (PyDict_Check(values.ptr()))
        return py::list(py::reinterpret_borrow<py::object>(values));
    return format("<{} withheld>", py::type::of(values).attr("__name__"));
}

} // namespace vexa::openapi
