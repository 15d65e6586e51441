// One zone's validation as its steps read it: the call's arguments and the document's rules.
#pragma once

#include "core/py_boundary.hpp"
#include "openapi/document_rules.hpp"

namespace vexa {

struct ZoneCheck {
    py::object default_result, request_id, selected_path, z, d, s, log, debug;
    const DocumentRules &rules;
    py::object operation; // "POST /pets", or the path alone when the method is not known
    py::object variant;   // the body's media type, else empty
};

// The operation of a check as ZoneCheck names it: "POST /pets".
inline py::object operation_label(py::handle method, py::handle path) {
    return format("{} {}", method, path);
}

py::object validator_class(const ZoneCheck &c);

// A fault of the document met while checking the zone, told once per place in the document.
void log_directly(const ZoneCheck &c, const char *tmpl, const py::str &error,
                  py::handle name = py::str(""));

// The failure verdict of a finding, logged as a detection.
py::list detected(const ZoneCheck &c, py::object description);

} // namespace vexa
