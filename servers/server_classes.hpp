// Constructors of the OpenAPI inspection and ML analysis servers.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Each binds `__init__` on the server class, with `handler_cls` as the default handler class.
void define_openapi_server(py::object server_cls, py::object handler_cls);
void define_ml_server(py::object server_cls, py::object handler_cls);

} // namespace vexa
