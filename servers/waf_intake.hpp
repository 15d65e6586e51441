// The intake that the ML and OpenAPI ports share: one request record per connection, received,
// tested and parsed, or answered with the error reply.
#pragma once

#include "core/py_boundary.hpp"

#include <optional>

namespace vexa {

// What differs between the two ports.
struct IntakePort {
    const char *prefix;          // begins every intake message: "ML: " or "OpenAPI: "
    bool arrival_always_logged;  // true: info for every record; false: debug, only when debugging
};

// Read before anything is received. A failure here leaves `handle` with the error: nothing is
// logged and nothing answered, the server's own error handling reports it.
struct IntakeSettings {
    py::object log;
    py::object debug;
    py::object openapi_schemas_data; // this request's copy of the published table
    py::object error_reply;          // {"status": "error"}
};

struct IntakeRecord {
    py::object jdata;
    py::object vhost;
    py::object request_id;
};

IntakeSettings prepare_intake(py::handle handler);

// The record, or nothing when the intake has answered the connection itself. Failures while
// receiving and parsing are handled here; from the member count on, an error goes to the caller,
// whose catch-all owns it.
std::optional<IntakeRecord> receive_record(py::handle handler, const IntakePort &port,
                                           const IntakeSettings &settings);

} // namespace vexa
