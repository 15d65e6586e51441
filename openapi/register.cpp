// openapi's routines, grouped by the header that declares them.
#include "core/py_boundary.hpp"

#include "core/registry.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/document_paths.hpp"
#include "openapi/inspection.hpp"
#include "openapi/inspection_answer.hpp"
#include "openapi/method_validation.hpp"
#include "openapi/multipart_fields.hpp"
#include "openapi/ref_resolution.hpp"
#include "openapi/request_validation.hpp"
#include "openapi/schema_bundle.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/schema_publication.hpp"
#include "openapi/schema_selection.hpp"
#include "openapi/validation_errors.hpp"

namespace vexa {

// Adds the routines to the module, then runs the preparation steps. The names given with _a are
// paired with the C++ parameters by position, and Python callers may pass them as keywords, so
// renaming one breaks such callers and swapping two sends values to the wrong parameters.
// _prepared_document_paths has no names and takes its arguments by position only.
void register_openapi(py::module_ &m) {
    // schema_compiler.hpp
    m.def("openapi_schema_processing", &openapi_schema_processing, "schema"_a, "log"_a);
    // The path may be any iterable of keys, walked one step at a time from the schema; an empty
    // path returns the schema itself. An empty mapping in return can mean a failed walk or a
    // target that is really empty.
    m.def("openapi_object_processing", &openapi_object_processing, "schema"_a, "path"_a, "log"_a);
    // ref_resolution.hpp
    m.def("openapi_ref_processing", &openapi_ref_processing, "schema"_a, "ref"_a, "log"_a);
    // schema_bundle.hpp
    m.def("openapi_schemas_processing", &openapi_schemas_processing, "data"_a, "log"_a);
    // schema_publication.hpp
    m.def("update_openapi_schemas_data", &update_openapi_schemas_data, "openapi_schemas_data"_a);
    // schema_selection.hpp
    m.def("openapi_schema_selection", &openapi_schema_selection, "schemas"_a, "vhost"_a,
          "request_id"_a, "log"_a);
    // data_validation.hpp
    m.def("openapi_data_validation", &openapi_data_validation, "default_result"_a, "request_id"_a,
          "selected_path"_a, "z"_a, "d"_a, "s"_a, "log"_a, "debug"_a);
    // Takes the same default_result, request_id and log as the validation above, with the
    // exception in place of the path and the data.
    m.def("openapi_exception_handler", &openapi_exception_handler, "default_result"_a,
          "request_id"_a, "exception"_a, "log"_a);
    // method_validation.hpp
    m.def("openapi_method_validation", &openapi_method_validation, "request_id"_a, "rmethod"_a,
          "ruri"_a, "selected_path"_a, "methods"_a, "log"_a, "debug"_a);
    // request_validation.hpp
    m.def("openapi_request_validation", &openapi_request_validation, "schema"_a, "vhost"_a,
          "request_id"_a, "rmethod"_a, "ruri"_a, "rargs"_a, "rbody"_a, "rcookie"_a, "rheader"_a,
          "rct"_a, "log"_a, "debug"_a);
    // inspection.hpp
    m.def("openapi_inspection", &openapi_inspection, "openapi_schemas_data"_a, "jdata"_a, "vhost"_a,
          "request_id"_a, "log"_a, "debug"_a);
    // document_paths.hpp
    m.def("_prepared_document_paths", &prepared_document_paths);
    // inspection_answer.hpp
    m.def("openapi_inspection_with_response", &openapi_inspection_with_response, "request"_a,
          "kw_resp_default"_a, "openapi_schemas_data"_a, "jdata"_a, "vhost"_a, "request_id"_a,
          "log"_a, "debug"_a);

    // Built now, before any server thread or analysis child exists.
    prepare_validation();
    // Runs after every binding is in place, so an exception from either preparation leaves this
    // function with the module already filled.
    prepare_multipart_fields();
}

} // namespace vexa
