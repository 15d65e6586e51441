// Whether the values of one request zone conform to the zone's schema: a few pre-checks and
// conversions of our own, then the OpenAPI 3.1 JSON-Schema validator. Fail-open: an error inside
// the check is logged and never becomes a finding.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// [True] or [False, description]; never raises. Changes d and s in place (nullable values
// removed, literal values converted, a shortened "required").
py::list openapi_data_validation(py::object default_result, py::object request_id,
                                 py::object selected_path, py::object z, py::object d, py::object s,
                                 py::object log, py::object debug);

// The short description of a validator failure, or default_result when it has none.
py::object openapi_exception_handler(py::object default_result, py::object request_id,
                                     py::object exception, py::object log);

// One validation at import, so that no thread or forked child fills the validator's shared
// tables or imports its modules for the first time.
void prepare_validation();

} // namespace vexa
