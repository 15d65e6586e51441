// The port probe and the HTTP session factory.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

bool bind_socket(py::object host, py::object port, py::object log);
py::object init_session();

} // namespace vexa
