/*
 * Adds ai_processing to the Python module it is given; callers can pass each argument by keyword,
 * and none has a default, so all must be supplied.
 */
#include "analysis/ai_processing.hpp"
#include "core/registry.hpp"

namespace vexa {

void register_ai_processing(pybind11::module_ &m) {
    namespace py = pybind11;
    m.def("ai_processing", &ai_processing, py::arg("request"), py::arg("jdata"), py::arg("vhost"),
          py::arg("request_id"), py::arg("kw_resp_3"), py::arg("kw_resp_4"), py::arg("ml_vhost"),
          py::arg("rf"), py::arg("vect"), py::arg("analysis_mode"), py::arg("openapi_schemas_data"),
          py::arg("log"), py::arg("debug"));
}

} // namespace vexa
