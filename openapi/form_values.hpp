// Query arguments and form fields as their schemas read them. A query string or a form body
// writes an array as its name repeated (or, unexploded, as one comma-separated value), an object
// of style deepObject as name[key] pairs, and an empty text as "name="; these are turned into the
// values that the schemas describe before the values are validated.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The name=value pairs of a query string or form body into `target`: pieces between "&", cut at
// their first "=", names and values trimmed. An empty value stays the empty text, a piece
// without "=" is a name with nothing, and a name met again collects its values in a list, in
// order (the first place of the name is kept).
void store_form_pairs(py::dict &target, py::handle text);

// The values of `pairs` (as store_form_pairs leaves them) as the schemas of `properties` read
// them, written as `encoding` says (name to an object with "style" and "explode", as a form
// media type's "encoding"):
// - an array: the values of the name in order, one value a one-item list, an unexploded value
//   split at commas; items of a number, integer or boolean schema read as literals;
// - style deepObject: the pairs name[key]=value gathered into the object name;
// - any other name: its last value, an empty text nothing unless the schema's type is string;
//   with `read_scalars` a number, integer or boolean value read as a literal too (form fields,
//   whose zone has no reading of its own).
py::dict form_values(py::handle pairs, py::handle properties, py::handle encoding,
                     bool read_scalars);

} // namespace vexa
