/*
 * Binds six schema routines to a Python module under the names and keywords that register_openapi
 * also uses, and runs no preparation step. On a module that already holds these names, pybind11
 * adds each one as a further overload, tried after the earlier one, and does not replace it.
 */
#include "core/registry.hpp"
#include "openapi/ref_resolution.hpp"
#include "openapi/schema_bundle.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/schema_selection.hpp"

namespace py = pybind11;

namespace vexa {

void register_openapi_schemas(py::module_ &m) {
    using namespace openapi;
    m.def("openapi_schema_processing", &openapi_schema_processing, py::arg("schema"),
          py::arg("log"));
    m.def("openapi_object_processing", &openapi_object_processing, py::arg("schema"),
          py::arg("path"), py::arg("log"));
    m.def("openapi_ref_processing", &openapi_ref_processing, py::arg("schema"), py::arg("ref"),
          py::arg("log"));
    m.def("openapi_schemas_processing", &openapi_schemas_processing, py::arg("data"),
          py::arg("log"));
    m.def("update_openapi_schemas_data", &update_openapi_schemas_data,
          py::arg("openapi_schemas_data"));
    m.def("openapi_schema_selection", &openapi_schema_selection, py::arg("schemas"),
          py::arg("vhost"), py::arg("request_id"), py::arg("log"));
}

} // namespace vexa
