// Whether the request's method is one of those the compiled schema records for the matched path.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Whether a path whose operations are `methods` answers `rmethod`: one of them, HEAD where GET is,
// and OPTIONS anywhere.
bool method_allowed(py::handle rmethod, py::handle methods);

// [True] or [False, description]; an error inside the check is logged and gives [True].
py::list openapi_method_validation(py::object request_id, py::object rmethod, py::object ruri,
                                   py::object selected_path, py::object methods, py::object log,
                                   py::object debug);

} // namespace vexa
