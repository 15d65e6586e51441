// Registration entry points, one per folder; module.cpp calls them in this order.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

void create_module_state(py::module_ &m);

void register_core(py::module_ &m);
void register_normalisation(py::module_ &m);
void register_openapi(py::module_ &m);
void register_analysis(py::module_ &m);
void register_api_exchange(py::module_ &m);
void register_servers(py::module_ &m);

} // namespace vexa
