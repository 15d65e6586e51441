#include "servers/openapi_handler.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "servers/host_text.hpp"
#include "servers/waf_intake.hpp"

namespace vexa {

namespace {

constexpr const char *msg_mode_unreadable =
    "OpenAPI: an error occurred while extracting analysis_mode: {}";
constexpr const char *msg_wrong_mode =
    "OpenAPI: an error occurred while processing request {}: incorrect analysis mode ({})";
constexpr const char *msg_processing_failed =
    "OpenAPI: an error occurred while processing data: {}";

constexpr IntakePort openapi_port{"OpenAPI: ", false};

// The only mode this port serves.
constexpr long inspection_only = 1;

// int() of the member: integers unchanged, fractions cut toward zero, decimal texts read.
py::object analysis_mode(py::handle jdata, py::handle log) {
    py::object mode = py::int_(inspection_only);
    auto failure = guarded([&] {
        mode = py::module_::import("builtins").attr("int")(jdata[py::str("analysis_mode")]);
    });
    if (failure)
        log_event(log, "error", "dyn", msg_mode_unreadable, *failure);
    return mode;
}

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

// The first published schema name that fits the virtual host as received ("*" is remembered
// but does not end the search), or "" when none fits.
py::object fitting_schema_name(py::handle table, py::handle vhost, py::handle log) {
    py::object normalise = core_attr("idna_vhost_list_normalization");
    py::object schema_name = py::str("");
    for (py::handle name : table) {
        py::object n = normalise(name, log);
        if (py_equal(n, vhost))
            return n;
        if (starts_with(n, ".")) {
            if (occurs_in(vhost, n) || py_equal(without_first(n), vhost))
                return n;
        } else if (starts_with(n, "*.")) {
            if (occurs_in(vhost, without_first(n)))
                return n;
        } else if (py_equal(n, "*")) {
            schema_name = n;
        }
    }
    return schema_name;
}

void inspect_record(py::handle handler, const IntakeSettings &s) {
    std::optional<IntakeRecord> record = receive_record(handler, openapi_port, s);
    if (!record)
        return;
    py::object jdata = record->jdata;
    py::object vhost = record->vhost;
    py::object request_id = record->request_id;

    if (jdata.contains("url")) {
        jdata[py::str("uri")] = jdata[py::str("url")];
        if (PyObject_DelItemString(jdata.ptr(), "url") < 0)
            throw py::error_already_set();
    }

    py::object mode = analysis_mode(jdata, s.log);
    py::object kw_resp_0 = waf_answer(request_id, "0");
    py::object kw_resp_4 = waf_answer(request_id, "4");
    if (!py_equal(mode, py::int_(inspection_only))) {
        log_event(s.log, "error", "dyn", msg_wrong_mode, quoted(request_id), quoted(mode));
        handler.attr("request").attr("sendall")(kw_resp_4);
        return;
    }

    jdata = projected(jdata);
    py::object decode = core_attr("get_dyn_b64_v");
    for (auto z : zones) {
        py::str zone(z.data(), z.size());
        jdata[zone] = decode(jdata, zone, request_id, s.log);
    }
    vhost = jdata[py::str("vhost")];
    request_id = jdata[py::str("request_id")];

    py::object sock = handler.attr("request");
    if (!truthy(fitting_schema_name(s.openapi_schemas_data, vhost, s.log))) {
        sock.attr("sendall")(kw_resp_0);
        return;
    }
    // The inspection picks the schema for the virtual host itself and writes the answer.
    core_attr("openapi_inspection_with_response")(sock, kw_resp_0, s.openapi_schemas_data, jdata,
                                                  vhost, request_id, s.log, s.debug);
}

} // namespace

void openapi_handle(py::object self) {
    IntakeSettings s = prepare_intake(self);
    auto failure = guarded([&] { inspect_record(self, s); });
    if (failure)
        log_event(s.log, "error", "openapi", msg_processing_failed, *failure);
}

} // namespace vexa
