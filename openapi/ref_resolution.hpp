// Local references of an OpenAPI document: walking a key list down the document, and resolving
// a reference text to its target, prepared for validation, inside the same document.
#pragma once

#include <unordered_set>
#include <vector>

#include "core/py_boundary.hpp"

namespace vexa {

// The value that the keys reach from `schema`, or an empty mapping (logged) when the walk fails.
py::object openapi_object_processing(py::object schema, py::object path, py::object log);

// The document's own target object of `ref`, its "description" members removed and the
// references of its properties (and of their "items") replaced by their targets; an empty
// mapping (logged) on failure. Never raises for ordinary errors. A reference back to a target
// still being resolved (a schema that contains itself) stays a reference: the validation
// resolves it in the document when it gets there.
py::object openapi_ref_processing(py::object schema, py::object ref, py::object log);

// The resolutions of one document's compilation. A target is resolved once: later references to
// it get it as it is, so a reference that was left in place is never replaced afterwards (that
// would tie two schemas into a loop of objects).
struct ResolutionSession {
    std::vector<PyObject *> chain; // targets whose properties are being resolved, innermost last
    std::unordered_set<PyObject *> resolved;
};

// openapi_ref_processing within a session; the session's document outlives it.
py::object resolve_reference(py::handle schema, py::handle ref, py::handle log,
                             ResolutionSession &session);

// The targets of the references left in `schemas`, and of those left in the targets themselves,
// placed in a new mapping where the reference texts point into the document ("#/components/
// schemas/Pet" under "components", "schemas", "Pet"), so that the references resolve in it as
// they would in the document. A reference that cannot be resolved (a missing target, another
// file) is logged once and removed from its schema, whose other members still apply. The schemas
// walked lose the members that only document them (titles, descriptions, examples, extensions).
py::dict reference_targets(py::handle document, py::handle schemas, py::handle log);

// The schema that a local reference ("#/components/schemas/Pet") in `schema` leads to within
// `references` (the targets that a compiled document keeps for the references left in its
// schemas), followed until a schema without one; `schema` itself when there is nothing to follow
// or the target cannot be found.
py::object followed(py::handle schema, py::handle references);

} // namespace vexa
