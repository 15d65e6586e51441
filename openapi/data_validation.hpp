// Whether the values of one request zone conform to the zone's schema: a few pre-checks and
// conversions of our own, then the OpenAPI JSON-Schema validator of the document's version.
// Fail-open: an error inside the check is logged and never becomes a finding.
#pragma once

#include <optional>

#include "core/py_boundary.hpp"
#include "openapi/document_rules.hpp"

namespace vexa {

// [True] or [False, description]; never raises. Changes d and s in place (nullable values
// removed, literal values converted, a shortened "required").
py::list openapi_data_validation(py::object default_result, py::object request_id,
                                 py::object selected_path, py::object z, py::object d, py::object s,
                                 py::object log, py::object debug);

// The same for one zone of a compiled document's operation ("POST /pets"); `variant` tells apart
// the schemas of one zone (the body's media type).
py::list validate_operation_zone(const DocumentRules &rules, py::handle operation,
                                 py::handle variant, py::object default_result,
                                 py::object request_id, py::object selected_path, py::object z,
                                 py::object d, py::object s, py::object log, py::object debug);

// The place among `values` of the first that `schema` (a zone property's schema) fails, judged by
// the validator alone, in one pass however many they are; -1 when every one passes, and nothing
// when the validator cannot tell (a schema it fails on). A quick sieve: the failing value is then
// judged as a request's value is, which gives its finding.
std::optional<Py_ssize_t> first_failing_value(const DocumentRules &rules, py::handle schema,
                                              py::handle values);

// The validators, format checkers and the validator's own tables, made ready at import, so that
// no thread or forked child builds, fills or imports them for the first time.
void prepare_validation();

} // namespace vexa
