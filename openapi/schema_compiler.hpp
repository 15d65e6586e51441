// Compiles one decoded OpenAPI document into the per-path, per-method, per-zone schemas that a
// request is validated against.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The member of a compiled schema that lists the path parts of the document's servers URLs
// ("/v2" of https://api.test/v2), which clients send in front of the documented paths. Path
// templates begin with "/", so it cannot stand for one.
constexpr const char *server_prefixes_key = "servers";

// The member of a compiled schema that tells how its zones are validated: "id" (a text naming
// what was compiled: the same for the same document compiled again), "version" ("3.0" or "3.1"),
// "nullable" (whether any mapping of the compiled form has a member "nullable", so that a 3.1
// document without one is validated without reading it) and, when references are left in its
// schemas, "references": the targets those references reach, placed where the reference texts
// point, so that they resolve in it as in the document itself.
constexpr const char *document_key = "document";

// The compiled schema of the document: path template -> upper-cased method -> zone -> entry,
// zones in the order uri, args, body, cookie, header, empty ones left out; every operation of a
// path is recorded, one with nothing to check as an empty entry. A parameter zone holds, beside
// "properties" and "required", an "encoding" (name -> "style" and "explode") when one of its
// parameters declares how it is written. Works on `schema` in place. Never raises for ordinary
// errors: what was recorded before a failure is returned.
py::dict openapi_schema_processing(py::object schema, py::object log);

} // namespace vexa
