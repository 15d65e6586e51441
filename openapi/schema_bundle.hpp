// The OpenAPI schema bundle: reading it into the compiled schema table, and publishing a table
// to the shared namespace.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The member of the shared namespace that names the table in force: written with the table,
// under openapi_schemas_lock, and different for every publication that sends a table.
constexpr const char *publication_member = "openapi_schemas_publication";

// Schema name -> compiled schema for every record of the bundle text, in first-seen order.
// A record that cannot be read, and a document whose schemas are too costly to check, are
// logged and leave their name out (a refused document: an empty mapping); a bundle that cannot
// be read at all is logged and gives the table built so far. Never raises for ordinary errors.
// Messages quote at most quoted_text_limit characters of what they show. The same text read
// again for the same logger is neither compiled nor reported again.
py::dict openapi_schemas_processing(py::object data, py::object log);

// Empties the per-host cache and puts the table in force, both under openapi_schemas_lock, with
// a new publication number; a table of the same compiled schemas as this process's last
// publication, which still stands, is not sent again. Failures propagate; the lock is released
// first.
void update_openapi_schemas_data(py::object openapi_schemas_data);

// The publication number in force, read from the shared namespace (a small read).
py::object publication_number();

// The table published under `number` (read with publication_number), as this process holds it:
// fetched from the manager only when the number differs from that of the copy held. Read-only
// for its users: it is shared by every request of the process.
py::object published_table(py::handle number);

} // namespace vexa
