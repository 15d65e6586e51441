#include "openapi/schema_bundle.hpp"

#include "core/py_boundary.hpp"
#include "core/scoped.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/schema_compiler.hpp"

namespace vexa {

namespace {

constexpr const char *msg_bundle_failed =
    "An error occurred while processing OpenAPI schemas ({}): {}";

// The interpreter's own readers: lenient Base64 (characters outside the alphabet skipped,
// anything after the closing padding ignored), strict UTF-8, and its JSON reader.
py::object decode_document(py::handle encoded) {
    py::object raw = py::module_::import("base64").attr("b64decode")(encoded);
    py::object text = raw.attr("decode")("utf-8");
    return py::module_::import("json").attr("loads")(text);
}

void read_records(py::handle data, py::dict &table, py::handle log) {
    py::object bundle = py::module_::import("json").attr("loads")(data);
    py::object records = member(bundle, "schemas");
    for (py::handle record : records) {
        if (!(has_member(record, "schema") && truthy(member(record, "schema"))))
            continue;
        py::object document = decode_document(member(record, "schema"));
        py::dict compiled =
            openapi_schema_processing(document, py::reinterpret_borrow<py::object>(log));
        // Before the request handlers and the analysis children that are forked from here
        // meet the document. A failure costs only this head start.
        silently([&] { prepare_document_validation(compiled, log); });
        // The name is read only once its document is compiled.
        set_member(table, member(record, "schema_name"), compiled);
    }
}

} // namespace

py::dict openapi_schemas_processing(py::object data, py::object log) {
    py::dict table;
    auto failure = guarded([&] { read_records(data, table, log); });
    if (failure)
        log_event(log, "error", "openapi", msg_bundle_failed, data, *failure);
    return table;
}

void update_openapi_schemas_data(py::object openapi_schemas_data) {
    // acquire() waits with the GIL released by the lock itself.
    Held held(core_attr("openapi_schemas_lock"));
    py::object ns = core_attr("ns");
    ns.attr("openapi_schemas") = py::dict();
    ns.attr("openapi_schemas_data") = openapi_schemas_data;
}

} // namespace vexa
