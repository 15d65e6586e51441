#include "openapi/method_validation.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/detection_log.hpp"
#include "openapi/verdicts.hpp"

namespace vexa {

namespace {

constexpr const char *text_method_failure = "Method \"{}\" is not allowed in path \"{}\"";
constexpr const char *msg_method_error = "An error occurred while processing method \"{}\" of "
                                         "request with path \"{}\" by schema path \"{}\": {}";

} // namespace

// HEAD is GET without the body of the answer, and servers answer it wherever they answer GET.
// OPTIONS is a CORS preflight or a capability probe that the server or its CORS layer answers,
// never an API operation: a document rarely declares it.
bool method_allowed(py::handle rmethod, py::handle methods) {
    if (has_member(methods, rmethod))
        return true;
    if (py_equal(rmethod, "HEAD"))
        return has_member(methods, "GET");
    return py_equal(rmethod, "OPTIONS");
}

py::list openapi_method_validation(py::object request_id, py::object rmethod, py::object ruri,
                                   py::object selected_path, py::object methods, py::object log,
                                   py::object debug) {
    py::list verdict = pass_verdict();
    auto failure = guarded([&] {
        if (method_allowed(rmethod, methods))
            return;
        py::object description = format(text_method_failure, rmethod, selected_path);
        log_detection(log, debug, request_id, description);
        verdict = fail_verdict(description);
    });
    if (failure) {
        log_event(log, "error", "openapi", msg_method_error, quoted(rmethod), quoted(ruri),
                  selected_path, quoted(*failure));
        return pass_verdict();
    }
    return verdict;
}

} // namespace vexa
