// Choosing the compiled schema that applies to a request's host name, with the shared per-host
// cache that spares later requests of the same host the choice.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The compiled schema of the first fitting schema name (exact names, then ".", then "*.",
// "*" last), remembered in ns.openapi_schemas under `vhost`; an empty mapping when none fits
// or the choice fails. Never raises for ordinary errors.
py::object openapi_schema_selection(py::object schemas, py::object vhost, py::object request_id,
                                    py::object log);

// The part of the table that the inspection of one request of `vhost` reads in another process:
// the entry chosen for the host (by the cache, else by the selection, which logs and remembers
// its choice as the inspection's own would), under its name, with the verdicts of its document's
// checks that this process made; empty when no schema applies. The other hosts' documents stay
// out, so the process it is handed to pays only for this one.
py::dict table_for_host(py::handle schemas, py::handle vhost, py::handle request_id,
                        py::handle log);

} // namespace vexa
