// The validator classes of each OpenAPI version as requests are validated with them (3.0's
// rules, "nullable", discriminators over any value, infinite multiples), their format checkers,
// the local-only resolver and the check of a schema against the meta-schema.
#pragma once

#include "core/py_boundary.hpp"
#include "openapi/document_rules.hpp"

namespace vexa {

// The validator classes and format checkers, built once per process and never released (they
// would outlive the interpreter otherwise).
struct Validators {
    py::object oas31, oas31_nullable, oas30, formats31, formats30, best_match;
};
const Validators &validators();

// The class that validates the zones of a document with these rules.
py::object validator_class(const DocumentRules &rules);

// A resolver that never reaches the network or the file system; `lookup` serves as its cache of
// remote documents when given.
py::object local_resolver(py::handle validator_class, py::handle schema,
                          py::object lookup = py::object());

// A checker of schemas against the meta-schema of `cls`.
py::object meta_checker(py::handle cls);

// Raises the library's SchemaError when `schema` breaks the meta-schema of `cls`.
void check_schema(py::handle cls, py::handle schema, py::object checker = py::object());

} // namespace vexa
