/*
 * Adds the memory checks, the model application and the model inventory to the Python module it is
 * given, under the C++ functions' own names; arguments can be passed by keyword and none has a
 * default, so callers supply them all.
 */
#include "analysis/memory_guard.hpp"
#include "analysis/model_application.hpp"
#include "analysis/model_inventory.hpp"
#include "core/registry.hpp"

namespace vexa {

void register_analysis_blocks(pybind11::module_ &m) {
    namespace py = pybind11;
    m.def("get_available_memory", &get_available_memory, py::arg("log"));
    m.def("check_available_memory", &check_available_memory, py::arg("min_mem_available"),
          py::arg("request_id"), py::arg("log"));
    m.def("attack_analysis", &attack_analysis, py::arg("rf"), py::arg("vect"),
          py::arg("request_id"), py::arg("vhost"), py::arg("z"), py::arg("data_list"),
          py::arg("log"), py::arg("debug"));
    m.def("get_models_dict", &get_models_dict, py::arg("models_dir"), py::arg("log"));
}

} // namespace vexa
