// What the validation of a compiled document's zones needs, made ready once per document right
// after compiling: each zone schema checked against the meta-schema and the references looked up.
#pragma once

#include <chrono>

#include "core/py_boundary.hpp"

namespace vexa {

// Makes ready, in this process and the children it forks later, what the validation of a
// compiled document's zones needs: each zone schema checked against the validator's meta-schema
// (a broken one reported here, once) and the document's references looked up. False when the
// deadline passed first (what was checked by then is kept). Raises on a compiled schema that
// cannot be walked.
bool prepare_document_validation(py::handle compiled, py::handle log,
                                 std::chrono::steady_clock::time_point deadline);

} // namespace vexa
