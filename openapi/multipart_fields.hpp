// The fields of a multipart/form-data body, as the schema of the operation's multipart media
// type reads them.
#pragma once

#include <optional>

#include "core/py_boundary.hpp"
#include "openapi/form_values.hpp"

namespace vexa {

// The body's parts by the name of their Content-Disposition: a text part read by the declared
// type of its property in `properties` as a form field is, or as JSON when it is JSON (by its own
// Content-Type, the encoding's contentType, or, failing both, for an object or an array of
// objects, through references (looked up in `references`), allOf and alternatives); a file part
// (one with a filename) its content as text; a name met again gives the array of its values, as
// in a form. The boundary is the one of `content_type`; the normaliser's splitter cuts the parts.
// A form without a single part is an empty object. A body that cannot be split so (no boundary,
// no named part, not a text) gives nothing: it is judged as what it is. A text field sent more
// than once under a schema of one value is in `repeated`, as in a form.
std::optional<ZoneValues> multipart_fields(py::handle body, py::handle content_type,
                                           py::handle properties, py::handle encoding,
                                           py::handle references);

// Compiles the expression that reads a Content-Disposition (called at import).
void prepare_multipart_fields();

} // namespace vexa
