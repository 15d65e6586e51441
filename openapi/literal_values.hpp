// Request values read from their text as the values they stand for: literals by their declared
// type, JSON where it parses.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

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

// Whether a parameter's declared "type" (a text, or a list of them) admits text.
bool declares_text(py::handle type);

// The JSON value that a text written as JSON holds, or the text itself when it does not parse:
// what a client sent as JSON and is none is judged as the text it is.
py::object json_or_text(py::object text);

} // namespace vexa
