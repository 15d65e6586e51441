// What a validator failure says: its short description, and the form the log may show for zones
// that carry secrets.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

bool is_validation_error(py::handle exception);

// The short description of a validator failure, or default_result when it has none.
py::object openapi_exception_handler(py::object default_result, py::object request_id,
                                     py::object exception, py::object log);

// The failure as the log may show it for zones with secrets: the failing name and keyword.
py::object description_without_values(py::handle exception);

} // namespace vexa
