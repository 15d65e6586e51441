// The request handler of the OpenAPI inspection port.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// OpenAPIHandler.handle: one record in, at most one answer out.
void openapi_handle(py::object self);

} // namespace vexa
