// Every value of a name sent more than once. Back ends differ in which of them they read (many
// take the first, others the last), so each must satisfy the name's schema: a value the
// inspection did not look at would be one the back end may read unchecked.
#pragma once

#include <functional>

#include "core/py_boundary.hpp"
#include "openapi/document_rules.hpp"
#include "openapi/form_values.hpp"

namespace vexa {

// The verdict on the values in `read.repeated`, once the zone has passed with `read.values`:
// each is judged as the zone with that value in its name's place (`validate` is given a fresh
// mapping, which it may change), and the first that fails, by name and then in order, gives the
// verdict. `properties` are the zone's parameter schemas, `rules` the document's.
py::list judge_repeated(const ZoneValues &read, py::handle properties, const DocumentRules &rules,
                        const std::function<py::list(py::dict)> &validate);

} // namespace vexa
