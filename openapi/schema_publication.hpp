// The compiled schema table published to the shared namespace, and each process's copy of the
// table in force, which is all that the request handlers read.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The member of the shared namespace that names the table in force: written with the table,
// under openapi_schemas_lock, and different for every publication that sends a table.
constexpr const char *publication_member = "openapi_schemas_publication";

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
