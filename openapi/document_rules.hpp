// What the compiled form of a document tells the validation of its zones, read from the
// document's own description member.
#pragma once

#include <cstddef>
#include <string>

#include "core/py_boundary.hpp"

namespace vexa {

struct DocumentRules {
    // Schemas of an OpenAPI 3.0 document follow 3.0's rules (nullable, boolean exclusive bounds).
    bool openapi30 = false;
    // Some schema of the document says "nullable" (read in 3.1 documents too), as the compiler
    // found; unknown, so read wherever it stands, for a schema that does not carry the answer.
    bool nullable = true;
    // The mapping that the references left in the zone schemas are resolved in; without it, the
    // zone schema itself.
    py::object references;
    // Names the compiled document in this process's record of schemas found sound; without it
    // every call checks its schema first.
    std::string document_id;
};

// The rules of a compiled schema, or the defaults for a mapping that does not carry them. Reads
// only.
DocumentRules document_rules(py::handle compiled);

// The bound of each per-process record kept by compiled document: a new compilation has a new
// id, so a record that grows past it is emptied.
constexpr size_t max_document_lookups = 1024;

} // namespace vexa
