/*
 * Writes an anomaly's entry to the log, and does nothing at all unless `debug` is truthy.
 */
#include "openapi/detection_log.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"

namespace vexa {

namespace {

// Filled in order by the quoted request id, the openapi_detected_desc attribute and the quoted
// description.
constexpr const char *msg_openapi_processing_result =
    "OpenAPI processing result for request {}: {} ({})";

} // namespace

void log_detection(py::handle log, py::handle debug, py::handle request_id,
                   py::handle description) {
    if (truthy(debug))
        log_event(log, "error", "openapi", msg_openapi_processing_result, quoted(request_id),
                  core_attr("openapi_detected_desc"), quoted(description));
}

} // namespace vexa
