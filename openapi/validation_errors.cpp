#include "openapi/validation_errors.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/secret_zones.hpp"

namespace vexa {

namespace {

constexpr const char *msg_unknown_scenario =
    "OpenAPI processing result for request {} with unknown scenario: {}";
constexpr const char *msg_unknown_exception =
    "OpenAPI processing result for request {} with unknown exception: {}";
constexpr const char *msg_handler_error =
    "An error occurred in OpenAPI exception handler while processing request {}: {} ({})";

// The description of a validation error: the missing names of a "required" failure, else the
// failing element's name and value with the keyword.
py::object describe_validation_error(py::handle exception, py::handle validator) {
    if (py_equal(validator, "required")) {
        py::str names(exception.attr("validator_value"));
        py::object inner = names[py::slice(2, -2, 1)];
        return inner + format(" ({})", validator);
    }
    py::object instance_name = py::str("");
    py::object path = exception.attr("path");
    if (truthy(path))
        instance_name = py::str(path.attr("pop")()) + py::str(": ");
    return instance_name + py::str(exception.attr("instance")) + format(" ({})", validator);
}

} // namespace

// The failure as the log may show it for zones with secrets: the failing name and keyword.
py::object description_without_values(py::handle exception) {
    py::object text = py::str("(description withheld)");
    silently([&] {
        py::object validator = exception.attr("validator");
        py::object path = exception.attr("path");
        py::object subject = truthy(path) ? py::object(py::str(member(path, py::int_(-1))))
                                          : names_only(exception.attr("instance"));
        if (py_equal(validator, "required"))
            subject = exception.attr("validator_value");
        text = format("{} ({})", subject, validator);
    });
    return text;
}

bool is_validation_error(py::handle exception) {
    return has_member(py::str(py::type::of(exception)), "jsonschema.exceptions.ValidationError");
}

py::object openapi_exception_handler(py::object default_result, py::object request_id,
                                     py::object exception, py::object log) {
    py::object result = default_result;
    auto failure = guarded([&] {
        if (is_validation_error(exception)) {
            py::object validator = exception.attr("validator");
            if (truthy(validator))
                result = describe_validation_error(exception, validator);
            else
                log_event(log, "error", "openapi", msg_unknown_scenario, quoted(request_id),
                          validator);
            return;
        }
        // An unresolvable reference is a fault of the schema, not of the request: it is
        // reported like any other failure of the check and describes nothing. A schema error's
        // text goes on with the schema it failed in; its message alone says what failed.
        py::object text = PyObject_HasAttrString(exception.ptr(), "message")
                              ? py::object(py::str(exception.attr("message")))
                              : py::object(py::str(exception));
        log_event(log, "error", "openapi", msg_unknown_exception, quoted(request_id), quoted(text));
    });
    // The failure's kind alone: a validation error's text holds the schema and the value.
    if (failure)
        log_event(log, "error", "openapi", msg_handler_error, quoted(request_id), quoted(*failure),
                  py::type::of(exception).attr("__name__"));
    return result;
}

} // namespace vexa
