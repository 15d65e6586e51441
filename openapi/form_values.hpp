// The name=value pairs of a request's query, form body, cookies and headers, and the values that
// the parameter schemas read from them. One reader serves the four zones; what differs between
// them is where pieces end, what divides a name from its value, whether names and values are
// percent-decoded, and what a name met again means. A query string or a form body writes an
// array as its name repeated (or, unexploded, as one value with a delimiter between the items),
// an object of style deepObject as name[key] pairs, and an empty text as "name="; these are
// turned into the values that the schemas describe before the values are validated.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// multipart: the fields of a multipart body, cut already and never percent-encoded, read as a
// form's fields are.
enum class PairZone { query, form, cookie, header, multipart };

// The pairs of `text` into `target`. Pieces end at "&" (query, form), ";" (cookie) or CR LF
// (header) and are cut at their first "=" (":" for headers); names and values are trimmed, an
// empty value stays the empty text. Query and form names are then decoded as a form is
// (percent_decoded with "+" a blank); their values stay as sent until zone_values has found the
// delimiters in them; cookies and headers stay as sent. A piece without
// separator is a name with nothing, except for headers, where it is skipped. A name met again
// collects its values in a list, in order, in a query, a form or the cookies (arrays are written
// so, and every value of a name is judged); for headers the later value replaces the earlier
// one. The first place of a name is kept either way.
void store_pairs(py::dict &target, py::handle text, PairZone zone);
// One pair so, for pairs that come cut already (the fields of a multipart body).
void store_pair(py::dict &target, py::object name, py::object value, PairZone zone);

// `text` with its %XX escapes read as UTF-8, as the interpreter's URL unquoting reads them: an
// escape that is not "%" and two hex digits stays as written, bytes that are no UTF-8 become
// U+FFFD, and with `plus_is_space` a "+" is a blank. Any other value is returned as it is.
py::object percent_decoded(py::handle text, bool plus_is_space);

// A parameter's text as the value its schema reads, the one place where such texts become
// numbers and truth values. A schema whose "type" is number, integer or boolean reads the text
// as an interpreter literal (literal_value). A schema that names its types otherwise (a list of
// types, or the branches of its anyOf, oneOf or allOf, references followed in `references`) reads
// it by the first of those types, in the schema's order, that takes the literal: a number,
// integer or boolean of that type; null is never read from text, and a text that no such type
// takes stays text. Anything that is not text is returned as it is.
py::object read_text_value(py::handle schema, py::object value, py::handle references);

// A zone's values as their schemas read them.
struct ZoneValues {
    py::dict values;
    // A name sent more than once under a schema of one value (in a query, a form, a multipart
    // form or the cookies) stands in `values` with its first value; its other values, read
    // alike and in order, are here under its name, each to be judged as if sent alone.
    py::dict repeated;
};

// The values of `pairs` (as store_pairs leaves them for `zone`) as the schemas of `properties`
// read them, written as `encoding` says (name to an object with "style" and "explode", as a form
// media type's "encoding"), references of the schemas followed in `references`. In every zone an
// empty text is nothing unless string is a type named, and the empty array under an array
// schema; every other text is read by read_text_value. In a query or form body:
// - an array (a schema of type array, or an array among its alternatives): the values of the name
//   in order, one value a one-item list; an unexploded value is split at its delimiters, ","
//   for style form, "|" for pipeDelimited and a blank for spaceDelimited, found before the value
//   is decoded, so that an encoded comma ("%2C") is data. A URL cannot carry a blank, and
//   clients encode "|": for those two styles the encoded delimiter ("%20" or "+", "%7C") is one
//   as well. Each piece is decoded afterwards and read by the item schema;
// - style deepObject: the pairs name[key]=value gathered into the object name, each member read
//   by its property, or by additionalProperties;
// - any other name: its first value, and its others in `repeated`.
// Query and form values are percent-decoded here. Header names are compared with the
// parameters' names without regard to letter case, and a header that a parameter describes is
// filed under the parameter's own spelling: `spellings`, as parameter_spellings makes it for
// `properties`, when the caller keeps one, else made for the call.
ZoneValues zone_values(py::handle pairs, py::handle properties, py::handle encoding, PairZone zone,
                       py::handle references, py::handle spellings = py::handle());

// The parameters' names of `properties`, lower-cased, to their spelling there (of names spelt
// alike but for letter case, the last).
py::dict parameter_spellings(py::handle properties);

} // namespace vexa
