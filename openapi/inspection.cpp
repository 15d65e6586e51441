#include "openapi/inspection.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/form_values.hpp"
#include "openapi/literal_values.hpp"
#include "openapi/media_types.hpp"
#include "openapi/reference_lookups.hpp"
#include "openapi/secret_zones.hpp"

namespace vexa {

namespace {

constexpr const char *msg_args_error =
    "An error occurred while processing request args for OpenAPI inspection: {} ({})";
constexpr const char *msg_cookie_error =
    "An error occurred while processing request cookies for OpenAPI inspection: {} ({})";
constexpr const char *msg_header_error =
    "An error occurred while processing request headers for OpenAPI inspection: {} ({})";
constexpr const char *msg_content_type_error =
    "An error occurred while processing \"Content-Type\" headers: {} ({})";
constexpr const char *msg_inspection_error = "An error occurred in OpenAPI inspection: {}";
constexpr const char *msg_inspection_time_up =
    "OpenAPI inspection of request {} stopped after {} s: its schema takes too long to check";

// One inspection's time cap. Real documents check a request in milliseconds; a schema whose
// references multiply with each level would hold the port's thread for ever.
constexpr double inspection_time_cap_s = 5.0;

// The request's values in the form the validation reads them.
struct RequestView {
    py::object rmethod, ruri;
    py::dict rargs, rcookie, rheader;
    // The empty byte string while there is no body: every text, the empty one included, is a
    // value a JSON body can parse to.
    py::object rbody = py::bytes("");
    py::object rct = py::str("");
};

// The zone is read from the record again, so that a record without it ends the inspection as
// a whole; the message then shows only the names parsed so far, never the values.
py::object names_for_log(py::handle jdata, const char *zone, const py::dict &parsed) {
    member(jdata, zone);
    return names_only(parsed);
}

void parse_args(RequestView &view, py::handle jdata, py::handle log) {
    auto failure =
        guarded([&] { store_pairs(view.rargs, member(jdata, "args"), PairZone::query); });
    if (failure)
        log_event(log, "debug", "openapi", msg_args_error, *failure, quoted(member(jdata, "args")));
}

// The body as its Content-Type says it is written: a JSON value, the pairs of a form, or the text
// itself for anything else (a multipart body is split where its schema is known). A body sent as
// JSON that is no JSON is its text, which is what the request validation then judges. An absent
// or empty body stays the empty byte string. Nothing is logged.
void parse_body(RequestView &view, py::handle jdata) {
    silently([&] {
        py::object text = py::str(member(jdata, "body"));
        if (!truthy(text))
            return;
        py::object type = media_type(view.rct);
        view.rbody = text;
        if (is_json_media_type(type)) {
            view.rbody = json_or_text(text);
        } else if (is_form_media_type(type)) {
            py::dict pairs;
            store_pairs(pairs, text, PairZone::form);
            view.rbody = pairs;
        }
    });
}

void parse_cookies(RequestView &view, py::handle jdata, py::handle log) {
    auto failure =
        guarded([&] { store_pairs(view.rcookie, member(jdata, "cookie"), PairZone::cookie); });
    if (failure)
        log_event(log, "debug", "openapi", msg_cookie_error, *failure,
                  quoted(names_for_log(jdata, "cookie", view.rcookie)));
}

void parse_headers(RequestView &view, py::handle jdata, py::handle log) {
    auto failure = guarded([&] {
        store_pairs(view.rheader, member(jdata, "other_headers"), PairZone::header);
        view.rheader["User-Agent"] = member(jdata, "ua");
        view.rheader["Referer"] = member(jdata, "referer");
    });
    if (failure)
        log_event(log, "debug", "openapi", msg_header_error, *failure,
                  quoted(names_for_log(jdata, "other_headers", view.rheader)));
}

// The last Content-Type entry, whatever its letter case, trimmed; its parameters stay.
void find_content_type(RequestView &view, py::handle log) {
    auto failure = guarded([&] {
        py::object value;
        for (auto item : view.rheader)
            if (py_equal(item.first.attr("lower")(), "content-type"))
                value = py::reinterpret_borrow<py::object>(item.second);
        if (value)
            view.rct = value.attr("strip")();
    });
    if (failure)
        log_event(log, "debug", "openapi", msg_content_type_error, *failure,
                  quoted(names_only(view.rheader)));
}

py::object inspect(py::handle schema, py::handle jdata, py::object vhost, py::object request_id,
                   py::object log, py::object debug) {
    RequestView view;
    view.rmethod = member(jdata, "method").attr("upper")();
    view.ruri = member(jdata, "uri");
    parse_args(view, jdata, log);
    parse_cookies(view, jdata, log);
    parse_headers(view, jdata, log);
    find_content_type(view, log);
    parse_body(view, jdata);
    return core_attr("openapi_request_validation")(schema, vhost, request_id, view.rmethod,
                                                   view.ruri, view.rargs, view.rbody, view.rcookie,
                                                   view.rheader, view.rct, log, debug);
}

// The cache holds the table name selected for a host; the schema itself comes from the table
// that the handler read for this request. A name that this table lacks (the cache was written
// from a table published before it) counts as no entry.
py::object cached_schema(py::handle openapi_schemas_data, py::handle name) {
    py::object schema = py::str("");
    silently([&] {
        if (has_member(openapi_schemas_data, name))
            schema = member(openapi_schemas_data, name);
    });
    return schema;
}

} // namespace

py::object openapi_inspection(py::object openapi_schemas_data, py::object jdata, py::object vhost,
                              py::object request_id, py::object log, py::object debug) {
    py::object result = py::str("");
    py::object schema = py::str("");
    py::object cache = core_attr("ns").attr("openapi_schemas");
    if (has_member(cache, vhost))
        schema = cached_schema(openapi_schemas_data, member(cache, vhost));
    if (!truthy(schema))
        schema =
            core_attr("openapi_schema_selection")(openapi_schemas_data, vhost, request_id, log);

    std::optional<py::str> failure;
    try {
        InspectionTimeCap cap(scaled(inspection_time_cap_s));
        failure = guarded([&] {
            // A host without a schema: the selection has already said so.
            if (truthy(schema))
                result = inspect(schema, jdata, vhost, request_id, log, debug);
        });
    } catch (py::error_already_set &e) {
        if (!is_inspection_time_up(e))
            throw;
        // The document decides this, not the request: its answer is the one without a finding.
        log_event(log, "error", "openapi", msg_inspection_time_up, quoted(request_id),
                  scaled(inspection_time_cap_s));
        return py::str("");
    }
    if (failure)
        log_event(log, "error", "openapi", msg_inspection_error, quoted(*failure));
    return result;
}

} // namespace vexa
