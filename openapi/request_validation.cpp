#include "openapi/request_validation.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/detection_log.hpp"
#include "openapi/document_faults.hpp"
#include "openapi/document_paths.hpp"
#include "openapi/form_values.hpp"
#include "openapi/header_parameters.hpp"
#include "openapi/media_types.hpp"
#include "openapi/method_validation.hpp"
#include "openapi/multipart_fields.hpp"
#include "openapi/path_templates.hpp"
#include "openapi/path_variables.hpp"
#include "openapi/repeated_values.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/schema_shapes.hpp"
#include "openapi/secret_zones.hpp"
#include "openapi/verdicts.hpp"

namespace vexa {

namespace {

constexpr const char *msg_start = "Request {} ({}) is processing {}";
constexpr const char *msg_identical_data =
    "An error occurred while processing path lists ({}/{}) for request {}: identical data";
constexpr const char *msg_empty_list =
    "An error occurred while processing path list ({}/{}) for request {}: empty list";
constexpr const char *text_required_body =
    "Parameter \"required\" validation failed in path \"{}\" ({})";
constexpr const char *msg_outer_error =
    "An error occurred while iterating over OpenAPI schema data: ({})";
constexpr const char *msg_template_error =
    "An error occurred while processing request path \"{}\": {} ({})";
constexpr const char *msg_zone_error = "An error occurred while processing data of request with "
                                       "path \"{}\", method \"{}\" and zone \"{}\": {} ({})";
constexpr const char *msg_pattern_error =
    "An error occurred while pattern generation of OpenAPI content-type: {} ({})";
constexpr const char *msg_wildcard_error =
    "An error occurred while processing OpenAPI content-type (RE): {} ({} / {})";

using Finding = std::optional<py::object>;

// Tag and Base64 of the description's UTF-8 bytes. A character that UTF-8 cannot carry (a lone
// surrogate) is written as its escape, so that it cannot make the finding itself fail.
py::object make_finding(py::handle tag, py::handle description) {
    py::object raw = description.attr("encode")("utf-8", "backslashreplace");
    py::object encoded =
        py::module_::import("base64").attr("b64encode")(raw).attr("decode")("ascii");
    return py::reinterpret_borrow<py::object>(tag) + encoded;
}

py::object zone_tag(py::handle z) {
    return format("{}#", z);
}

// The request path without the servers path prefix in front of it ("/v2/pets" without "/v2" is
// "/pets"), or nothing when the path does not begin with that prefix.
py::object without_prefix(py::handle ruri, py::handle prefix) {
    if (py_equal(ruri, prefix))
        return py::str("/");
    if (starts_with(ruri, py::reinterpret_borrow<py::object>(prefix) + py::str("/")))
        return slice_from(ruri, PyUnicode_GET_LENGTH(prefix.ptr()));
    return py::none();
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
        if (Finding finding = select_path())
            return finding;
        if (!truthy(selected_path_))
            if (Finding finding = select_path_after_server_prefix())
                return finding;
        if (!truthy(selected_path_))
            return std::nullopt;
        if (!truthy(selected_method_))
            if (Finding finding = check_method(selected_path_, methods_of(selected_path_)))
                return finding;
        return validate_zones();
    }

    // The zone's data validation, by the rules of the document that the operation belongs to.
    // The pre-checks drop a nullable member from the zone's schema as well as from its values: they
    // get a copy of what they change, so that the compiled document stays the same for every
    // request that reads it. Path variables skip the pre-checks.
    py::list validate_data(py::handle path, py::handle z, py::handle variant, py::object d,
                           py::object s) {
        if (!py_equal(z, "uri") && PyDict_Check(s.ptr())) {
            py::object properties = member_or_none(s, "properties");
            s = s.attr("copy")();
            if (PyDict_Check(properties.ptr()))
                s["properties"] = properties.attr("copy")();
        }
        return validate_operation_zone(rules_, format("{} {}", rmethod_, path), variant,
                                       default_result(), request_id_,
                                       py::reinterpret_borrow<py::object>(path),
                                       py::reinterpret_borrow<py::object>(z), d, s, log_, debug_);
    }

    Finding select_path() {
        select_exact_path();
        if (truthy(selected_path_))
            return std::nullopt;
        return select_template();
    }

    // Clients send the documented paths behind the path of the server's URL. Only a request path
    // that fits no documented path as it stands is tried again without such a prefix.
    Finding select_path_after_server_prefix() {
        if (!has_member(schema_, server_prefixes_key))
            return std::nullopt;
        py::object prefixes = member(schema_, server_prefixes_key);
        if (!PyList_Check(prefixes.ptr()))
            return std::nullopt;
        py::object original = ruri_;
        for (auto prefix : prefixes) {
            py::object rest = without_prefix(original, prefix);
            if (rest.is_none())
                continue;
            ruri_ = rest;
            Finding finding = select_path();
            if (finding || truthy(selected_path_))
                return finding;
        }
        ruri_ = original;
        return std::nullopt;
    }

    // The operation whose zones the request is judged by, once its method has passed, by its
    // method in the document: HEAD is judged as GET, and an OPTIONS request that the document
    // does not declare has nothing to check (no method).
    py::object operation_method(py::handle path) {
        py::object operations = member(schema_, path);
        if (has_member(operations, rmethod_))
            return rmethod_;
        if (py_equal(rmethod_, "HEAD") && has_member(operations, "GET"))
            return py::str("GET");
        return py::none();
    }

    py::object operation_entry(py::handle path, py::handle method) {
        if (method.is_none())
            return py::dict();
        return member(member(schema_, path), method);
    }

    // One trailing "/" on either side is tolerated.
    void select_exact_path() {
        if (std::optional<Py_ssize_t> found = paths_->exact_path(ruri_)) {
            if (*found >= 0)
                selected_path_ = paths_->paths()[*found].path;
            return;
        }
        py::object slash = py::str("/"), with_slash;
        for (const DocumentPath &p : paths_->paths()) {
            bool same = py_equal(ruri_, p.path);
            if (!same && !with_slash)
                with_slash = ruri_ + slash;
            if (same || py_equal(with_slash, p.path) || py_equal(ruri_, p.path + slash)) {
                selected_path_ = p.path;
                return;
            }
        }
    }

    py::tuple methods_of(py::handle path) {
        return py::tuple(py::list(member(schema_, path).attr("keys")()));
    }

    Finding check_method(py::handle path, py::handle methods) {
        py::list r = openapi_method_validation(
            request_id_, rmethod_, ruri_, py::reinterpret_borrow<py::object>(path),
            py::reinterpret_borrow<py::object>(methods), log_, debug_);
        if (verdict_passed(r))
            return std::nullopt;
        return make_finding(py::str("method#"), verdict_description(r));
    }

    void log_template_error(const py::object &path, const py::str &failure) {
        // The path's methods by name: its schemas are the document's, and long.
        if (first_meeting(rules_.document_id, {path, py::str("template")}))
            log_event(log_, "error", "openapi", msg_template_error, path, quoted(failure),
                      names_only(member_or_none(schema_, path)));
    }

    // A template whose segments fit the request path, with what fitting it found, and how literal
    // it is: per segment 2 for literal text, 1 for literal text around variables, 0 for a
    // variable.
    struct FittingTemplate {
        py::object path;
        std::shared_ptr<const TemplateShape> shape;
        py::tuple path_list, ruri_list;
        py::dict inner_values;
        std::vector<bool> mixed;
        std::vector<int> literal;
        size_t literal_segments = 0;
    };

    // Concrete paths are matched before templated ones, and the same holds among templates: the
    // one with more literal segments is meant ("/tasks/{id}/dry_run" before "/tasks/{id}/{index}"),
    // then the one whose literal segments come first, then the one listed first.
    static bool more_literal(const FittingTemplate &a, const FittingTemplate &b) {
        if (a.literal_segments != b.literal_segments)
            return a.literal_segments > b.literal_segments;
        return a.literal > b.literal;
    }

    // In the order of more_literal, the first fitting template that documents the request's
    // method decides, through its path variables: "/batches/{id}" (GET) and "/batches/{id}:cancel"
    // (POST) both fit "/batches/0:cancel", and a POST there is meant for the second. Only when no
    // fitting template documents the method is the method reported, against the first in that
    // order. An error while trying a template moves the search on to the next.
    Finding select_template() {
        std::vector<FittingTemplate> fitting;
        ruri_list_.reset();
        Py_ssize_t ruri_segments = PyUnicode_Check(ruri_.ptr()) ? count_segments(ruri_) : -1;
        const std::vector<DocumentPath> &paths = paths_->paths();
        for (size_t i = 0; i < paths.size(); ++i) {
            const py::object &path = paths[i].path;
            if (!may_fit(paths[i], ruri_segments))
                continue;
            std::optional<FittingTemplate> fit;
            auto failure = guarded([&] { fit = fit_template(i); });
            if (failure)
                log_template_error(path, *failure);
            else if (fit)
                fitting.push_back(std::move(*fit));
        }
        std::stable_sort(fitting.begin(), fitting.end(), more_literal);
        for (const FittingTemplate &fit : fitting) {
            if (!method_allowed(rmethod_, methods_of(fit.path)))
                continue;
            Finding finding;
            auto failure = guarded([&] { finding = decide_template(fit); });
            if (failure) {
                log_template_error(fit.path, *failure);
                continue;
            }
            return finding;
        }
        if (!fitting.empty())
            return check_method(fitting.front().path, methods_of(fitting.front().path));
        return std::nullopt;
    }

    // Every template is looked at for every request: only those with a variable, as many
    // segments as the request path and the text before their first variable somewhere in the
    // path are fitted.
    bool may_fit(const DocumentPath &p, Py_ssize_t ruri_segments) {
        if (ruri_segments < 0 || !p.text)
            return has_member(p.path, "{") &&
                   has_member(ruri_, p.path.attr("partition")("{")[py::int_(0)]);
        if (p.brace < 0 || p.segment_count != ruri_segments)
            return false;
        Py_ssize_t found =
            PyUnicode_Find(ruri_.ptr(), p.prefix.ptr(), 0, PyUnicode_GET_LENGTH(ruri_.ptr()), 1);
        if (found == -2)
            throw py::error_already_set();
        return found >= 0;
    }

    // The request path's segments, cut once for all the templates it is fitted to.
    const py::tuple &ruri_list() {
        if (!ruri_list_)
            ruri_list_ = path_segments(ruri_);
        return *ruri_list_;
    }

    std::optional<FittingTemplate> fit_template(size_t i) {
        FittingTemplate fit;
        fit.path = paths_->paths()[i].path;
        fit.shape = paths_->shape(i);
        const TemplateShape &shape = *fit.shape;
        fit.path_list = shape.segments;
        fit.ruri_list = ruri_list();
        size_t n = fit.path_list.size();
        if (n != fit.ruri_list.size())
            return std::nullopt;
        // Variables inside a segment are read while fitting the segment; a segment that is one
        // variable is paired with its value when the template decides.
        fit.mixed.assign(n, false);
        fit.literal.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            if (shape.variable[i])
                continue;
            fit.mixed[i] = shape.mixed[i];
            fit.literal[i] = fit.mixed[i] ? 1 : 2;
            ++fit.literal_segments;
            if (!fit.mixed[i]) {
                if (!py_equal(fit.path_list[i], fit.ruri_list[i]))
                    return std::nullopt;
                continue;
            }
            auto fitted = fit_segment(shape.pieces[i], to_u32(fit.ruri_list[i]));
            if (!fitted)
                return std::nullopt;
            for (const auto &[name, value] : *fitted)
                fit.inner_values[from_u32(name)] = from_u32(value);
        }
        return fit;
    }

    // The template that documents the method: its path variables checked; a path finding, or
    // nothing with the template selected.
    Finding decide_template(const FittingTemplate &fit) {
        const py::object &path = fit.path;
        const py::tuple &path_list = fit.path_list;
        const py::tuple &ruri_list = fit.ruri_list;
        py::list path_diff_list;
        for (size_t i = 0; i < path_list.size(); ++i)
            if (!has_member(ruri_list, path_list[i]) && fit.shape->variable[i])
                path_diff_list.append(fit.shape->names[i]);
        if (!truthy(path_diff_list) && !truthy(fit.inner_values))
            log_event(log_, "debug", "openapi", msg_identical_data, path_list, quoted(ruri_list),
                      quoted(request_id_));
        py::list ruri_diff_list;
        for (size_t i = 0; i < ruri_list.size(); ++i)
            if (!fit.mixed[i] && !has_member(path_list, ruri_list[i]))
                ruri_diff_list.append(ruri_list[i]);
        if (!truthy(ruri_diff_list) && !truthy(fit.inner_values))
            log_event(log_, "debug", "openapi", msg_empty_list, path_list, quoted(ruri_list),
                      quoted(request_id_));

        // An operation that declares no path parameter has no variable to check.
        py::object entry = operation_entry(path, operation_method(path));
        if (has_member(entry, "uri")) {
            py::object s = member(entry, "uri");
            py::dict d = path_variables(s, path_diff_list, ruri_diff_list, rules_.references);
            for (auto item : fit.inner_values)
                d[item.first] = path_value(s, item.first, percent_decoded(item.second, false),
                                           rules_.references);
            // How the path's parameters are written is no schema.
            py::list r = validate_data(path, py::str("uri"), py::str(""), d,
                                       PyDict_Check(s.ptr()) ? zone_schema(s) : s);
            if (!verdict_passed(r))
                return make_finding(py::str("path#"), verdict_description(r));
        }
        selected_path_ = path;
        selected_method_ = rmethod_;
        return std::nullopt;
    }

    Finding validate_zones() {
        selected_operation_ = operation_method(selected_path_);
        py::object entry = operation_entry(selected_path_, selected_operation_);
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
        py::object s_body = py::bool_(false);
        py::object key = py::none();
        bool is_required = false;
        for (auto ct : cts) {
            if (PyUnicode_Check(ct.ptr()) && py_equal(media_type(ct), rct_type) &&
                has_member(member(content, ct), "schema")) {
                s_body = member(member(content, ct), "schema");
                key = py::reinterpret_borrow<py::object>(ct);
                is_required = has_member(s, "required") && truthy(member(s, "required"));
                break;
            }
        }
        if (!truthy(s_body)) {
            auto failure = guarded(
                [&] { search_wildcards(s, content, cts, rct_type, s_body, key, is_required); });
            if (failure) {
                if (first_meeting(rules_.document_id,
                                  {selected_path_, rmethod_, py::str("content")}))
                    log_event(log_, "error", "openapi", msg_wildcard_error, quoted(*failure),
                              quoted(rct_), quoted(cts));
                return default_result();
            }
        }
        if (!truthy(s_body))
            return std::nullopt;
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
        // The fields of a form are read by the properties that the body's schema gives them,
        // wherever it gives them (its allOf parts and alternatives).
        py::object properties = py::none();
        std::optional<ZoneValues> read;
        if (is_json_media_type(key_type) && is_json_media_type(rct_type)) {
        } else if (is_form_media_type(key_type) && is_form_media_type(rct_type)) {
            properties = composed_properties(s_body, rules_.references);
            read = zone_values(rbody_, properties, member_or_none(member(content, key), "encoding"),
                               PairZone::form, rules_.references);
        } else if (is_multipart_media_type(key_type) && is_multipart_media_type(rct_type)) {
            properties = composed_properties(s_body, rules_.references);
            read = multipart_fields(rbody_, rct_, properties,
                                    member_or_none(member(content, key), "encoding"),
                                    rules_.references);
        } else {
            return std::nullopt;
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

    void search_wildcards(py::handle s, py::handle content, const py::tuple &cts,
                          py::handle rct_type, py::object &s_body, py::object &key,
                          bool &is_required) {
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
            if (truthy(match(re_ct, rct_type)) && has_member(member(content, ct), "schema")) {
                s_body = member(member(content, ct), "schema");
                key = py::reinterpret_borrow<py::object>(ct);
                is_required = has_member(s, "required") && truthy(member(s, "required"));
                return;
            }
        }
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
    std::optional<py::tuple> ruri_list_;
    py::object selected_operation_;
    py::object selected_path_ = py::bool_(false);
    py::object selected_method_ = py::bool_(false);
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
