// Whether one request conforms to the compiled OpenAPI schema of its host: the path template it
// belongs to, its method, then its zones, the first failure reported as the OpenAPI finding.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The finding: "" when nothing was found, no path matched or the validation failed; otherwise a
// tag ("method#", "path#", "<zone>#") and the Base64 of the UTF-8 description. `rbody` is the
// body as the request view reads it (a JSON value, a form's pairs or a text), or the empty byte
// string when the request has none.
py::object openapi_request_validation(py::object schema, py::object vhost, py::object request_id,
                                      py::object rmethod, py::object ruri, py::object rargs,
                                      py::object rbody, py::object rcookie, py::object rheader,
                                      py::object rct, py::object log, py::object debug);

} // namespace vexa
