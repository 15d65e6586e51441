#include "openapi/request_validation.hpp"

#include <memory>
#include <optional>

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/detection_log.hpp"
#include "openapi/document_faults.hpp"
#include "openapi/document_paths.hpp"
#include "openapi/form_values.hpp"
#include "openapi/header_parameters.hpp"
#include "openapi/media_types.hpp"
#include "openapi/multipart_fields.hpp"
#include "openapi/path_selection.hpp"
#include "openapi/repeated_values.hpp"
#include "openapi/schema_shapes.hpp"
#include "openapi/schema_verdicts.hpp"
#include "openapi/secret_zones.hpp"
#include "openapi/verdicts.hpp"
#include "openapi/zone_check.hpp"

namespace vexa {

namespace {

constexpr const char *msg_start = "Request {} ({}) is processing {}";
constexpr const char *text_required_body =
    "Parameter \"required\" validation failed in path \"{}\" ({})";
constexpr const char *msg_outer_error =
    "An error occurred while iterating over OpenAPI schema data: ({})";
constexpr const char *msg_zone_error = "An error occurred while processing data of request with "
                                       "path \"{}\", method \"{}\" and zone \"{}\": {} ({})";
constexpr const char *msg_pattern_error =
    "An error occurred while pattern generation of OpenAPI content-type: {} ({})";
constexpr const char *msg_wildcard_error =
    "An error occurred while processing OpenAPI content-type (RE): {} ({} / {})";

using Finding = std::optional<py::object>;

py::object zone_tag(py::handle z) {
    return format("{}#", z);
}

PairZone pair_zone(py::handle z) {
    if (py_equal(z, "cookie"))
        return PairZone::cookie;
    if (py_equal(z, "header"))
        return PairZone::header;
    return PairZone::query;
}

// One call of the routine: its arguments and what the steps decide.
class RequestValidation {
  public:
    RequestValidation(py::object schema, py::object vhost, py::object request_id,
                      py::object rmethod, py::object ruri, py::object rargs, py::object rbody,
                      py::object rcookie, py::object rheader, py::object rct, py::object log,
                      py::object debug)
        : schema_(schema), vhost_(vhost), request_id_(request_id), rmethod_(rmethod), ruri_(ruri),
          rbody_(rbody), rct_(rct), log_(log), debug_(debug), rules_(document_rules(schema)) {
        ach_["args"] = rargs;
        ach_["cookie"] = rcookie;
        ach_["header"] = rheader;
        // A process that did not prepare the document (a mode-3 child) is handed its verdicts.
        silently([&] { adopt_verdicts(rules_, schema_); });
    }

    py::object run() {
        Finding finding;
        auto failure = guarded([&] { finding = validate(); });
        if (failure) {
            if (first_meeting(rules_.document_id, {py::str("request"), rmethod_}))
                log_event(log_, "error", "openapi", msg_outer_error, quoted(*failure));
            return default_result();
        }
        return finding ? *finding : default_result();
    }

  private:
    static py::object default_result() { return py::str(""); }

    Finding validate() {
        if (truthy(debug_))
            log_event(log_, "debug", "openapi", msg_start, quoted(request_id_), quoted(vhost_),
                      core_attr("by_oi_desc"));
        paths_ = document_paths(schema_, rules_);
        SelectedPath selected =
            select_path({schema_, request_id_, rmethod_, ruri_, log_, debug_, rules_, paths_});
        if (selected.finding || selected.path.is_none())
            return selected.finding;
        selected_path_ = selected.path;
        selected_operation_ = selected.operation;
        return validate_zones();
    }

    // The zone's data validation, by the rules of the document that the operation belongs to.
    // The pre-checks drop a nullable member from the zone's schema as well as from its values: they
    // get a copy of what they change, so that the compiled document stays the same for every
    // request that reads it.
    py::list validate_data(py::handle path, py::handle z, py::handle variant, py::object d,
                           py::object s) {
        if (PyDict_Check(s.ptr())) {
            py::object properties = member_or_none(s, "properties");
            s = s.attr("copy")();
            if (PyDict_Check(properties.ptr()))
                s["properties"] = properties.attr("copy")();
        }
        return validate_operation_zone(rules_, operation_label(rmethod_, path), variant,
                                       default_result(), request_id_,
                                       py::reinterpret_borrow<py::object>(path),
                                       py::reinterpret_borrow<py::object>(z), d, s, log_, debug_);
    }

    Finding validate_zones() {
        py::object entry = operation_entry(schema_, selected_path_, selected_operation_);
        for (auto z : entry) {
            Finding finding;
            auto failure = guarded([&] { finding = validate_zone(entry, z); });
            if (failure) {
                if (first_meeting(rules_.document_id, {selected_path_, rmethod_, z}))
                    log_event(log_, "error", "openapi", msg_zone_error, quoted(selected_path_),
                              quoted(rmethod_), z, quoted(*failure),
                              names_only(member_or_none(ach_, z)));
            } else if (finding)
                return finding;
        }
        return std::nullopt;
    }

    // What ends the validation at this zone (a finding, or the default result after a failed
    // wildcard search), or nothing to go on.
    Finding validate_zone(py::handle entry, py::handle z) {
        // Path variables are validated while matching a template, never here.
        if (py_equal(z, "uri"))
            return std::nullopt;
        py::object s = member(entry, z);
        if (!truthy(s))
            return std::nullopt;
        if (is_one_of(z, {"args", "cookie", "header"})) {
            if (!has_member(s, "properties"))
                return std::nullopt;
            py::object spellings;
            if (py_equal(z, "header")) {
                HeaderZone header = paths_->header_zone(selected_path_, selected_operation_, s);
                s = header.zone;
                spellings = header.spellings;
            }
            py::object d = member(ach_, z);
            py::object properties = member(s, "properties");
            // Read in place: the caller sees the values as they were validated.
            ZoneValues read = zone_values(d, properties, member_or_none(s, "encoding"),
                                          pair_zone(z), rules_.references, spellings);
            d.attr("clear")();
            d.attr("update")(read.values);
            py::object schema = zone_schema(s);
            py::list r = validate_data(selected_path_, z, py::str(""), d, schema);
            if (verdict_passed(r))
                r = judge_repeated(read, properties, rules_, [&](py::dict values) {
                    return validate_data(selected_path_, z, py::str(""), values, schema);
                });
            if (verdict_passed(r))
                return std::nullopt;
            return make_finding(zone_tag(z), verdict_description(r));
        }
        if (py_equal(z, "body"))
            return check_body(s, z);
        return std::nullopt;
    }

    // The body's schema is chosen by the request's Content-Type among the media types, both
    // compared by their media type alone. A JSON body is validated against a JSON media type, a
    // form body against the form media type, the fields of a multipart body against the
    // multipart media type; any other body (binary, XML, text) only has to be present when the
    // body is required.
    Finding check_body(py::handle s, py::handle z) {
        if (!has_member(s, "content"))
            return std::nullopt;
        py::object content = member(s, "content");
        py::tuple cts = py::tuple(py::list(content.attr("keys")()));
        py::object rct_type = media_type(rct_);
        py::object key = exact_media_key(content, cts, rct_type);
        py::object s_body =
            key.is_none() ? py::object(py::bool_(false)) : media_schema(content, key);
        if (!truthy(s_body)) {
            py::object wildcard;
            auto failure = guarded([&] { wildcard = search_wildcards(content, cts, rct_type); });
            if (failure) {
                if (first_meeting(rules_.document_id,
                                  {selected_path_, rmethod_, py::str("content")}))
                    log_event(log_, "error", "openapi", msg_wildcard_error, quoted(*failure),
                              quoted(rct_), quoted(cts));
                return default_result();
            }
            if (!wildcard.is_none()) {
                key = wildcard;
                s_body = media_schema(content, key);
            }
        }
        if (!truthy(s_body))
            return std::nullopt;
        bool is_required = has_member(s, "required") && truthy(member(s, "required"));
        // Only the empty byte string is no body: every JSON value is one, even "", null, false,
        // 0 or an empty object.
        bool missing = PyBytes_Check(rbody_.ptr()) && PyBytes_GET_SIZE(rbody_.ptr()) == 0;
        if (is_required && missing) {
            py::object result = format(text_required_body, selected_path_, z);
            log_detection(log_, debug_, request_id_, result);
            return make_finding(zone_tag(z), result);
        }
        if (missing)
            return std::nullopt;
        py::object key_type = media_type(key);
        bool json = is_json_media_type(key_type) && is_json_media_type(rct_type);
        bool form = is_form_media_type(key_type) && is_form_media_type(rct_type);
        bool multipart = is_multipart_media_type(key_type) && is_multipart_media_type(rct_type);
        if (!json && !form && !multipart)
            return std::nullopt;
        // The fields of a form are read by the properties that the body's schema gives them,
        // wherever it gives them (its allOf parts and alternatives).
        py::object properties = py::none();
        std::optional<ZoneValues> read;
        if (!json) {
            properties = composed_properties(s_body, rules_.references);
            py::object encoding = member_or_none(member(content, key), "encoding");
            read =
                form ? zone_values(rbody_, properties, encoding, PairZone::form, rules_.references)
                     : multipart_fields(rbody_, rct_, properties, encoding, rules_.references);
        }
        py::list r = validate_data(selected_path_, z, key, read ? read->values : rbody_, s_body);
        if (verdict_passed(r) && read)
            r = judge_repeated(*read, properties, rules_, [&](py::dict values) {
                return validate_data(selected_path_, z, key, values, s_body);
            });
        if (verdict_passed(r))
            return std::nullopt;
        return make_finding(zone_tag(z), verdict_description(r));
    }

    // The first media-type key that is the request's media type and has a schema, or nothing.
    static py::object exact_media_key(py::handle content, const py::tuple &cts,
                                      py::handle rct_type) {
        for (auto ct : cts)
            if (PyUnicode_Check(ct.ptr()) && py_equal(media_type(ct), rct_type) &&
                has_member(member(content, ct), "schema"))
                return py::reinterpret_borrow<py::object>(ct);
        return py::none();
    }

    static py::object media_schema(py::handle content, py::handle key) {
        return member(member(content, key), "schema");
    }

    // The first wildcard key ("application/*") that fits the request's media type and has a
    // schema, or nothing.
    py::object search_wildcards(py::handle content, const py::tuple &cts, py::handle rct_type) {
        py::object match = py::module_::import("re").attr("match");
        for (auto ct : cts) {
            if (!has_member(ct, "*"))
                continue;
            py::object re_ct;
            auto failure = guarded([&] { re_ct = media_type_pattern(ct.attr("lower")()); });
            if (failure) {
                if (first_meeting(rules_.document_id, {selected_path_, rmethod_, ct}))
                    log_event(log_, "error", "openapi", msg_pattern_error, quoted(*failure),
                              quoted(ct));
                continue;
            }
            if (truthy(match(re_ct, rct_type)) && has_member(member(content, ct), "schema"))
                return py::reinterpret_borrow<py::object>(ct);
        }
        return py::none();
    }

    // A media-type key as an expression matched at the start of the Content-Type: every
    // character literal but "*", which stands for any run of characters.
    static py::object media_type_pattern(py::handle ct) {
        py::object escape = py::module_::import("re").attr("escape");
        py::list pieces;
        for (auto piece : ct.attr("split")("*"))
            pieces.append(escape(piece));
        return py::str(".*").attr("join")(pieces);
    }

    py::object schema_, vhost_, request_id_, rmethod_, ruri_, rbody_, rct_, log_, debug_;
    DocumentRules rules_;
    py::dict ach_;
    std::shared_ptr<DocumentPaths> paths_;
    py::object selected_path_, selected_operation_;
};

} // namespace

py::object openapi_request_validation(py::object schema, py::object vhost, py::object request_id,
                                      py::object rmethod, py::object ruri, py::object rargs,
                                      py::object rbody, py::object rcookie, py::object rheader,
                                      py::object rct, py::object log, py::object debug) {
    RequestValidation call(schema, vhost, request_id, rmethod, ruri, rargs, rbody, rcookie, rheader,
                           rct, log, debug);
    return call.run();
}

} // namespace vexa
