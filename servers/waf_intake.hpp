// The intake that the three ports share: one message per connection, received, tested and parsed,
// or answered with the error reply; on the ML and OpenAPI ports, the record's first steps too.
#pragma once

#include "core/py_boundary.hpp"

#include <optional>

namespace vexa {

// What differs between the ports.
struct IntakePort {
    const char *prefix;         // begins every intake message: "ML: ", "OpenAPI: " or "MGMT: "
    const char *category;       // of the intake's messages: "dyn", or "mgmt"
    bool arrival_always_logged; // true: info for every record; false: debug, only when debugging
};

// Read before anything is received. A failure here leaves `handle` with the error: nothing is
// logged and nothing answered, the server's own error handling reports it.
struct IntakeSettings {
    py::object log;
    py::object debug;
    // The number of the schema table in force: the table itself is read only by a request that
    // inspects (published_table), from this process's copy while the number stands.
    py::object schemas_publication;
    py::object error_reply; // {"status": "error"}
};

struct IntakeRecord {
    py::object jdata;
    py::object vhost;
    py::object request_id;
};

// What a request's intake reads of its server, taken for each request: the schema table meant is
// the one the manager holds at that moment.
IntakeSettings intake_settings(py::handle handler);

// request_id + "," + code, as UTF-8: one answer line of the WAF protocol.
inline py::object waf_answer(py::handle request_id, const char *code) {
    return (request_id + py::str(",") + py::str(code)).attr("encode")("utf-8");
}

// {"status": "error"} as the ports send it.
py::bytes intake_error_reply();

// The parsed message, or nothing when it was refused and answered with `error_reply`. Every
// failure of receiving, decoding, testing and parsing ends here.
std::optional<py::object> receive_message(py::handle request, const IntakePort &port,
                                          py::handle log, py::handle error_reply);

// The record, or nothing when the intake has answered the connection itself. Failures while
// receiving and parsing are handled here; from the member count on, an error goes to the caller,
// whose catch-all owns it.
std::optional<IntakeRecord> receive_record(py::handle handler, const IntakePort &port,
                                           const IntakeSettings &settings);

// The record's analysis mode, int() of its member; `unreadable` (a message with one "{}") is
// logged at level "error" when that fails, and the mode is then nothing.
std::optional<py::object> read_analysis_mode(py::handle jdata, py::handle log,
                                             const char *unreadable);

// The member `from`, when the record has it, moved to `to` (a record may name its path "url"; the
// analysis reads it as "uri").
void rename_member(py::handle jdata, const char *from, const char *to);

// Each zone of the record replaced by its decoded text (get_dyn_b64_v).
void decode_zones(py::handle jdata, py::handle request_id, py::handle log);

} // namespace vexa
