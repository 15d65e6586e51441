// The OpenAPI schema bundle read into the compiled schema table (published by
// schema_publication.hpp).
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Schema name -> compiled schema for every record of the bundle text, in first-seen order.
// A record that cannot be read, and a document whose schemas are too costly to check, are
// logged and leave their name out (a refused document: an empty mapping); a bundle that cannot
// be read at all is logged and gives the table built so far. Never raises for ordinary errors.
// Messages quote at most quoted_text_limit characters of what they show. The same text read
// again for the same logger is neither compiled nor reported again, and of another text only the
// records whose name or text changed are.
py::dict openapi_schemas_processing(py::object data, py::object log);

} // namespace vexa
