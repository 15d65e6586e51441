/*
 * Exposes the OpenAPI validation and inspection routines to Python as functions of the given
 * module, each under its C++ name and with named arguments that have no defaults, so a caller must
 * supply every one.
 */
#include "core/registry.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/inspection.hpp"
#include "openapi/inspection_answer.hpp"
#include "openapi/method_validation.hpp"
#include "openapi/request_validation.hpp"

namespace vexa {

void register_openapi_validation(py::module_ &m) {
    using namespace openapi;
    // The short names are part of the Python interface too: renaming one here breaks callers that
    // pass it by keyword.
    m.def("openapi_data_validation", &openapi_data_validation, py::arg("default_result"),
          py::arg("request_id"), py::arg("selected_path"), py::arg("z"), py::arg("d"), py::arg("s"),
          py::arg("log"), py::arg("debug"));
    m.def("openapi_exception_handler", &openapi_exception_handler, py::arg("default_result"),
          py::arg("request_id"), py::arg("exception"), py::arg("log"));
    m.def("openapi_method_validation", &openapi_method_validation, py::arg("request_id"),
          py::arg("rmethod"), py::arg("ruri"), py::arg("selected_path"), py::arg("methods"),
          py::arg("log"), py::arg("debug"));
    // The names must follow the order of the C++ signature: all twelve parameters are plain Python
    // objects, so swapping "rargs" and "rbody" here would still compile but send each keyword's
    // value to the other parameter. The call can rewrite the rargs, rcookie and rheader mappings
    // in place with the values as they were validated.
    m.def("openapi_request_validation", &openapi_request_validation, py::arg("schema"),
          py::arg("vhost"), py::arg("request_id"), py::arg("rmethod"), py::arg("ruri"),
          py::arg("rargs"), py::arg("rbody"), py::arg("rcookie"), py::arg("rheader"),
          py::arg("rct"), py::arg("log"), py::arg("debug"));
    m.def("openapi_inspection", &openapi_inspection, py::arg("openapi_schemas_data"),
          py::arg("jdata"), py::arg("vhost"), py::arg("request_id"), py::arg("log"),
          py::arg("debug"));
    m.def("openapi_inspection_with_response", &openapi_inspection_with_response, py::arg("request"),
          py::arg("kw_resp_default"), py::arg("openapi_schemas_data"), py::arg("jdata"),
          py::arg("vhost"), py::arg("request_id"), py::arg("log"), py::arg("debug"));
}

} // namespace vexa
