/*
 * Exposes the whole-zone normaliser to Python, together with the key/value collector and the
 * multipart boundary helpers; the py::arg names are the keywords callers may use and follow the
 * C++ parameter order.
 */
#include "core/registry.hpp"
#include "normalisation/json_flatten.hpp"
#include "normalisation/multipart.hpp"
#include "normalisation/zone_normaliser.hpp"

namespace vexa {

void register_zone_normaliser(py::module_ &m) {
    m.def("req_data_normalization", &req_data_normalization, py::arg("z"), py::arg("data"),
          py::arg("boundary"), py::arg("log"), py::arg("debug"));
    m.def("get_keys_values", &get_keys_values, py::arg("dict_or_list"), py::arg("keys_list"),
          py::arg("values_list"));
    m.def("is_boundary", &is_boundary, py::arg("headers"), py::arg("log"));
    m.def("get_boundary_data", &get_boundary_data, py::arg("data"), py::arg("boundary"));
}

} // namespace vexa
