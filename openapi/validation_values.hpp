// Values shared by the request validation routines: the verdict lists, literal reading, and the
// form in which zones that carry secrets appear in log messages.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// [True], or [False, description].
py::list pass_verdict();
py::list fail_verdict(py::handle description);
bool verdict_passed(py::handle verdict);
py::object verdict_description(py::handle verdict);

// A parameter's text as the value its declared type reads: an interpreter literal when it is one
// (the text stays otherwise), with the standard true and false accepted for a boolean.
// A text that the interpreter refuses to read as a number (an integer of more digits than its
// conversion limit) stays the text, so that it is judged as a value and never ends a check.
py::object literal_value(py::handle type, py::object text);

// A decimal integer that the interpreter refused to convert lies beyond every bound a document
// can hold (the document's own numbers were converted): the keyword of a number `schema` that
// such a `text` breaks, maximum or minimum by its sign, or an integer format, the first in the
// schema's order; nothing when the schema bounds it by none of these.
py::object refused_integer_bound(py::handle schema, py::handle text);

// Member `name` of a schema object that may lack it, or may not be a mapping at all: nothing then.
py::object optional_member(py::handle mapping, py::handle name);

// The schema that a local reference ("#/components/schemas/Pet") in `schema` leads to within
// `references` (the targets that a compiled document keeps for the references left in its
// schemas), followed until a schema without one; `schema` itself when there is nothing to follow
// or the target cannot be found.
py::object followed(py::handle schema, py::handle references);

// Whether a parameter's declared "type" (a text, or a list of them) admits text.
bool declares_text(py::handle type);

// The media type of a Content-Type or of a media-type key: type and subtype in lower case, its
// parameters (charset, boundary) left out.
py::object media_type(py::handle content_type);
// application/json, and the structured-syntax suffix +json of any type.
bool is_json_media_type(py::handle media);
// The JSON value that a text written as JSON holds, or the text itself when it does not parse:
// what a client sent as JSON and is none is judged as the text it is.
py::object json_or_text(py::object text);
bool is_form_media_type(py::handle media);
bool is_multipart_media_type(py::handle media);

// With debug on, the detection of an anomaly (a finding's description) at level "error".
void log_detection(py::handle log, py::handle debug, py::handle request_id, py::handle description);

// Cookies and headers carry session identifiers and credentials: messages about these zones
// name the parameters and never show their values.
bool zone_holds_secrets(py::handle z);
// The names of a mapping as a list; for anything else only the kind of value.
py::object names_only(py::handle values);

} // namespace vexa
