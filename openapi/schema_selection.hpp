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

} // namespace vexa
