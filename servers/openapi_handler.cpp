#include "servers/openapi_handler.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/vhost_patterns.hpp"
#include "openapi/schema_publication.hpp"
#include "servers/waf_intake.hpp"

namespace vexa {

namespace {

constexpr const char *msg_mode_unreadable =
    "OpenAPI: an error occurred while extracting analysis_mode: {}";
constexpr const char *msg_wrong_mode =
    "OpenAPI: an error occurred while processing request {}: incorrect analysis mode ({})";
constexpr const char *msg_processing_failed =
    "OpenAPI: an error occurred while processing data: {}";

constexpr IntakePort openapi_port{"OpenAPI: ", "dyn", false};

// The only mode this port serves.
constexpr long inspection_only = 1;

// The ten members the inspection reads, and nothing else of the record.
py::dict projected(py::handle jdata) {
    py::list cols;
    cols.append("request_id");
    cols.append("vhost");
    cols.append("method");
    for (auto z : zones)
        cols.append(py::str(z.data(), z.size()));
    py::dict out;
    for (py::handle c : cols)
        out[c] = jdata[c];
    return out;
}

// Whether a published schema name fits the virtual host as received: the first that fits decides
// ("*" is remembered but does not end the search).
bool any_schema_fits(py::handle table, py::handle vhost, py::handle log) {
    py::object normalise = core_attr("idna_vhost_list_normalization");
    bool any_host = false;
    for (py::handle name : table) {
        py::object n = normalise(name, log);
        if (pattern_fits(n, vhost))
            return truthy(n); // an empty name fits only an empty host, and still selects nothing
        any_host = any_host || py_equal(n, "*");
    }
    return any_host;
}

void inspect_record(py::handle handler, const IntakeSettings &s) {
    std::optional<IntakeRecord> record = receive_record(handler, openapi_port, s);
    if (!record)
        return;
    py::object jdata = record->jdata;
    py::object vhost = record->vhost;
    py::object request_id = record->request_id;

    rename_member(jdata, "url", "uri");

    // An unreadable mode is this port's own.
    py::object mode =
        read_analysis_mode(jdata, s.log, msg_mode_unreadable).value_or(py::int_(inspection_only));
    py::object kw_resp_0 = waf_answer(request_id, "0");
    py::object kw_resp_4 = waf_answer(request_id, "4");
    if (!py_equal(mode, py::int_(inspection_only))) {
        log_event(s.log, "error", "dyn", msg_wrong_mode, quoted(request_id), quoted(mode));
        handler.attr("request").attr("sendall")(kw_resp_4);
        return;
    }

    jdata = projected(jdata);
    decode_zones(jdata, request_id, s.log);
    vhost = jdata[py::str("vhost")];
    request_id = jdata[py::str("request_id")];

    py::object sock = handler.attr("request");
    py::object schemas = published_table(s.schemas_publication);
    if (!any_schema_fits(schemas, vhost, s.log)) {
        sock.attr("sendall")(kw_resp_0);
        return;
    }
    // The inspection picks the schema for the virtual host itself and writes the answer.
    core_attr("openapi_inspection_with_response")(sock, kw_resp_0, schemas, jdata, vhost,
                                                  request_id, s.log, s.debug);
}

} // namespace

void openapi_handle(py::object self) {
    IntakeSettings s = intake_settings(self);
    auto failure = guarded([&] { inspect_record(self, s); });
    if (failure)
        log_event(s.log, "error", "openapi", msg_processing_failed, *failure);
}

} // namespace vexa
