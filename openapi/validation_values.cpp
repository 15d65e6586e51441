#include "openapi/validation_values.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "core/scoped.hpp"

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

namespace {

constexpr const char *msg_openapi_processing_result =
    "OpenAPI processing result for request {}: {} ({})";

// The interpreter's parser builds one tree level per operator of a chain such as 1+1+1... or
// f()()()..., and some ten thousand levels can overflow a thread's stack: the whole process
// dies instead of raising. Only texts far longer than any parameter value that web servers let
// through can build such a chain, so a text past this length is not read and stays text.
constexpr Py_ssize_t max_literal_length = 10000;

} // namespace

py::object literal_value(py::handle type, py::object text) {
    if (py_equal(type, "boolean") && PyUnicode_Check(text.ptr())) {
        if (py_equal(text, "true"))
            return py::bool_(true);
        if (py_equal(text, "false"))
            return py::bool_(false);
    }
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > max_literal_length)
        return text;
    py::object value = text;
    // The parser warns about escapes such as "\d" in a text literal, a line on stderr per request
    // for ordinary attack texts; those warnings, and only those, are dropped for this call.
    py::object warnings = py::module_::import("warnings");
    py::object scope = warnings.attr("catch_warnings")();
    scope.attr("__enter__")();
    {
        AtExit restored([&] { scope.attr("__exit__")(py::none(), py::none(), py::none()); });
        warnings.attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
        silently([&] { value = py::module_::import("ast").attr("literal_eval")(text); });
    }
    return value;
}

py::object optional_member(py::handle mapping, py::handle name) {
    if (!PyDict_Check(mapping.ptr()))
        return py::none();
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
    if (!value && PyErr_Occurred())
        throw py::error_already_set();
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

bool declares_text(py::handle type) {
    if (PyUnicode_Check(type.ptr()))
        return py_equal(type, "string");
    return PyList_Check(type.ptr()) && has_member(type, "string");
}

py::object media_type(py::handle content_type) {
    return member(content_type.attr("split")(";", 1), py::int_(0)).attr("strip")().attr("lower")();
}

bool is_json_media_type(py::handle media) {
    return py_equal(media, "application/json") || ends_with(media, "+json");
}

bool is_form_media_type(py::handle media) {
    return py_equal(media, "application/x-www-form-urlencoded");
}

void log_detection(py::handle log, py::handle debug, py::handle request_id,
                   py::handle description) {
    if (truthy(debug))
        log_event(log, "error", "openapi", msg_openapi_processing_result, quoted(request_id),
                  core_attr("openapi_detected_desc"), description);
}

bool zone_holds_secrets(py::handle z) {
    return py_equal(z, "cookie") || py_equal(z, "header");
}

py::object names_only(py::handle values) {
    if (PyDict_Check(values.ptr()))
        return py::list(py::reinterpret_borrow<py::object>(values));
    return format("<{} withheld>", py::type::of(values).attr("__name__"));
}

} // namespace vexa
