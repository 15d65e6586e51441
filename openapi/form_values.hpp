// The name=value pairs of a request's query, form body, cookies and headers, and the values that
// the parameter schemas read from them. One reader serves the four zones; what differs between
// them is where pieces end, what divides a name from its value, whether names and values are
// percent-decoded, and what a name met again means. A query string or a form body writes an
// array as its name repeated (or, unexploded, as one comma-separated value), an object of style
// deepObject as name[key] pairs, and an empty text as "name="; these are turned into the values
// that the schemas describe before the values are validated.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

enum class PairZone { query, form, cookie, header };

// The pairs of `text` into `target`. Pieces end at "&" (query, form), ";" (cookie) or CR LF
// (header) and are cut at their first "=" (":" for headers); names and values are trimmed, an
// empty value stays the empty text. Query and form names and values are then decoded as a form
// is (percent_decoded with "+" a blank); cookies and headers stay as sent. A piece without
// separator is a name with nothing, except for headers, where it is skipped. A name met again
// collects its values in a list, in order, in a query or form (arrays are written so); for
// cookies and headers the later value replaces the earlier one. The first place of a name is
// kept either way.
void store_pairs(py::dict &target, py::handle text, PairZone zone);
// One pair so, for pairs that come cut already (the fields of a multipart body).
void store_pair(py::dict &target, py::object name, py::object value, PairZone zone);

// `text` with its %XX escapes read as UTF-8, as the interpreter's URL unquoting reads them: an
// escape that is not "%" and two hex digits stays as written, bytes that are no UTF-8 become
// U+FFFD, and with `plus_is_space` a "+" is a blank. Any other value is returned as it is.
py::object percent_decoded(py::handle text, bool plus_is_space);

// The values of `pairs` (as store_pairs leaves them for `zone`) as the schemas of `properties`
// read them, written as `encoding` says (name to an object with "style" and "explode", as a form
// media type's "encoding"). A schema without "type" names the types of the branches of its
// anyOf or oneOf. In every zone an empty text is nothing unless string is a type named, and the
// empty array under an array schema. In a query or form body:
// - an array: the values of the name in order, one value a one-item list, an unexploded value
//   split at commas; items of a number, integer or boolean schema read as literals (under
//   alternatives, only a literal of such a branch's type);
// - style deepObject: the pairs name[key]=value gathered into the object name, each member read
//   by its property, or by additionalProperties;
// - any other name: its last value; in a form body a number, integer or boolean value is read
//   as a literal too (the query's values are read by the zone validation).
// Header names are compared with the parameters' names without regard to letter case, and a
// header that a parameter describes is filed under the parameter's own spelling.
py::dict zone_values(py::handle pairs, py::handle properties, py::handle encoding, PairZone zone);

} // namespace vexa
