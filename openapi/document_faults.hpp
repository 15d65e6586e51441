// Faults of the operator's document (a media-type object that is no mapping, a pattern that does
// not compile) fail the same way with every request that meets them. Each is reported the first
// time this process meets it; the requests after it are judged by the rest of the check without
// another entry, so that traffic cannot multiply one fault of the document in the log.
#pragma once

#include <string>

#include "core/py_boundary.hpp"

namespace vexa {

// Whether the fault `where` (the place in the document: operation, zone, member names) of the
// compiled document `document_id` is met for the first time in this process. A schema of no
// compiled document (an empty id) has no record: each meeting is a first one.
bool first_meeting(const std::string &document_id, std::initializer_list<py::handle> where);

} // namespace vexa
