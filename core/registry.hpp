// Registration entry points, one per area; module.cpp calls them in order.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa {

void create_module_state(pybind11::module_ &m);

void register_core(pybind11::module_ &m);
void register_logging(pybind11::module_ &m);
void register_core_services(pybind11::module_ &m);

void register_normalisation(pybind11::module_ &m);
void register_item_decoding(pybind11::module_ &m);
void register_zone_normaliser(pybind11::module_ &m);

void register_openapi(pybind11::module_ &m);
void register_openapi_schemas(pybind11::module_ &m);
void register_openapi_validation(pybind11::module_ &m);

void register_analysis(pybind11::module_ &m);
void register_analysis_blocks(pybind11::module_ &m);
void register_ai_processing(pybind11::module_ &m);

void register_api_exchange(pybind11::module_ &m);

void register_servers(pybind11::module_ &m);

} // namespace vexa
