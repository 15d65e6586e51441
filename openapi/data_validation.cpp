#include "openapi/data_validation.hpp"

#include <optional>

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/large_arrays.hpp"
#include "openapi/validation_values.hpp"

namespace vexa {

namespace {

constexpr const char *text_pattern_failure = "Pattern validation failed in path \"{}\" (\"{}\")";
constexpr const char *text_float_failure = "Float validation failed in path \"{}\" ({})";
constexpr const char *msg_zone_detection =
    "OpenAPI processing result for request {} in zone {}: {} ({})";
constexpr const char *msg_pair_error =
    "An error occurred while OpenAPI pre-validating in {}: {} ({} / {})";
constexpr const char *msg_phase_error =
    "An error occurred in OpenAPI data pre-validation in {}: {} ({} / {})";
constexpr const char *msg_validation_error =
    "An error occurred in OpenAPI data validation in {}: {} ({} / {})";
constexpr const char *msg_unknown_scenario =
    "OpenAPI processing result for request {} with unknown scenario: {}";
constexpr const char *msg_unknown_exception =
    "OpenAPI processing result for request {} with unknown exception: {}";
constexpr const char *msg_handler_error =
    "An error occurred in OpenAPI exception handler while processing request {}: {} ({})";
constexpr const char *text_remote_ref_refused =
    "remote reference {} is not fetched while validating a request";

// One call's arguments, as the steps read them.
struct ZoneCheck {
    py::object default_result, request_id, selected_path, z, d, s, log, debug;
};

// The request data as messages may show it: values of cookies and headers stay out of the log.
py::object loggable_data(const ZoneCheck &c) {
    return zone_holds_secrets(c.z) ? names_only(c.d) : py::object(c.d);
}

// These three messages go to the log only: no event record carries request data.
void log_directly(const ZoneCheck &c, const char *tmpl, const py::str &error) {
    c.log.attr("error")(format(tmpl, c.z, error, loggable_data(c), c.s));
}

py::list detected(const ZoneCheck &c, py::object description) {
    log_detection(c.log, c.debug, c.request_id, description);
    return fail_verdict(description);
}

// nullable: a value of nothing under a schema whose "nullable" is the boolean true itself.
bool drop_nullable(const ZoneCheck &c, py::handle sp, py::handle k, py::handle v) {
    py::object prop = member(sp, k);
    if (!v.is_none() || !has_member(prop, "nullable") || member(prop, "nullable").ptr() != Py_True)
        return false;
    remove_member(c.d, k);
    remove_member(sp, k);
    if (has_member(c.s, "required") && has_member(member(c.s, "required"), k)) {
        py::list rest;
        for (auto name : member(c.s, "required"))
            if (!py_equal(name, k))
                rest.append(name);
        set_member(c.s, "required", rest);
    }
    return true;
}

bool pattern_fails(py::handle prop, py::handle v) {
    if (!py_equal(member(prop, "type"), "string") || !has_member(prop, "pattern"))
        return false;
    if (!PyUnicode_Check(v.ptr()))
        return true;
    return !truthy(py::module_::import("re").attr("match")(member(prop, "pattern"), v));
}

py::object convert_parameter(const ZoneCheck &c, py::handle prop, py::handle k, py::object v) {
    py::tuple parameter_zones = py::make_tuple("args", "cookie", "header");
    py::tuple literal_types = py::make_tuple("number", "integer", "boolean", "array");
    if (!has_member(parameter_zones, c.z) || !has_member(literal_types, member(prop, "type")))
        return v;
    v = literal_value(member(prop, "type"), v);
    set_member(c.d, k, v);
    return v;
}

bool float_fails(py::handle prop, py::handle v) {
    if (!py_equal(member(prop, "type"), "number") || !has_member(prop, "format"))
        return false;
    py::object fmt = member(prop, "format");
    if (!py_equal(fmt, "float") && !py_equal(fmt, "double"))
        return false;
    return !PyFloat_Check(v.ptr());
}

// The pre-checks of one pair: a failure verdict, or nothing when the pair passes.
std::optional<py::list> check_pair(const ZoneCheck &c, py::handle sp, py::handle k, py::object v) {
    if (!has_member(sp, k) || !has_member(member(sp, k), "type"))
        return std::nullopt;
    if (drop_nullable(c, sp, k, v))
        return std::nullopt;
    py::object prop = member(sp, k);
    if (pattern_fails(prop, v))
        return detected(c, format(text_pattern_failure, c.selected_path, c.z));
    v = convert_parameter(c, prop, k, v);
    if (float_fails(prop, v))
        return detected(c, format(text_float_failure, c.selected_path, c.z));
    return std::nullopt;
}

std::optional<py::list> pre_checks(const ZoneCheck &c) {
    std::optional<py::list> verdict;
    // A body that is a text or an array has no named values to look at; the validator judges it.
    if (!PyDict_Check(c.d.ptr()))
        return verdict;
    auto phase_failure = guarded([&] {
        py::object sp = member(c.s, "properties");
        // A copy of the pairs: nullable values are removed from d during the walk.
        for (auto pair : c.d.attr("copy")().attr("items")()) {
            py::object k = member(pair, py::int_(0));
            py::object v = member(pair, py::int_(1));
            auto pair_failure = guarded([&] { verdict = check_pair(c, sp, k, v); });
            if (pair_failure)
                log_directly(c, msg_pair_error, *pair_failure);
            else if (verdict)
                return;
        }
    });
    if (phase_failure)
        log_directly(c, msg_phase_error, *phase_failure);
    return verdict;
}

void refuse_remote_reference(py::object url) {
    raise_error(PyExc_ValueError, format(text_remote_ref_refused, url));
}

// Validating a request never reaches the network or the file system: references outside the
// schema fail like any unresolvable reference.
py::object local_resolver(py::handle validator_class, py::handle schema) {
    py::object resolver =
        py::module_::import("jsonschema")
            .attr("RefResolver")
            .attr("from_schema")(schema, py::arg("id_of") = validator_class.attr("ID_OF"));
    resolver.attr("resolve_remote") = py::cpp_function(&refuse_remote_reference);
    return resolver;
}

// The schema is first checked against the validator's meta-schema, as the library's own
// validate() does; that check gets a local resolver too, so a meta-schema that the library's
// store lacks can never be fetched over the network.
void check_schema(py::handle cls, py::handle schema) {
    py::object meta_schema = cls.attr("META_SCHEMA");
    py::object meta_cls = py::module_::import("jsonschema.validators")
                              .attr("validator_for")(meta_schema, py::arg("default") = cls);
    py::object checker =
        meta_cls(meta_schema, py::arg("format_checker") = meta_cls.attr("FORMAT_CHECKER"),
                 py::arg("resolver") = local_resolver(meta_cls, meta_schema));
    for (py::handle error : checker.attr("iter_errors")(schema)) {
        py::object failure = py::module_::import("jsonschema.exceptions")
                                 .attr("SchemaError")
                                 .attr("create_from")(error);
        raise_error(py::type::handle_of(failure), failure);
    }
}

void validate(py::handle instance, py::handle schema, py::handle cls, py::dict options) {
    check_schema(cls, schema);
    py::object validator = cls(schema, **options);
    py::object error = py::module_::import("jsonschema.exceptions")
                           .attr("best_match")(validator.attr("iter_errors")(instance));
    if (!error.is_none())
        raise_error(py::type::handle_of(error), error);
}

void run_validator(const ArrayShortcut &shortcut) {
    const py::object &s = shortcut.schema();
    py::module_ osv = py::module_::import("openapi_schema_validator");
    py::object cls = osv.attr("OAS31Validator");
    py::dict options;
    options["format_checker"] = osv.attr("oas31_format_checker");
    // A schema that is neither a mapping nor a truth value fails the schema check first.
    if (PyDict_Check(s.ptr()) || PyBool_Check(s.ptr()))
        options["resolver"] = local_resolver(cls, s);
    validate(shortcut.instance(), s, cls, options);
}

// The failure as the log may show it for zones with secrets: the failing name and keyword.
py::object description_without_values(py::handle exception) {
    py::object text = py::str("(description withheld)");
    silently([&] {
        py::object validator = exception.attr("validator");
        py::object path = exception.attr("path");
        py::object subject = truthy(path) ? py::object(py::str(member(path, py::int_(-1))))
                                          : names_only(exception.attr("instance"));
        if (py_equal(validator, "required"))
            subject = exception.attr("validator_value");
        text = format("{} ({})", subject, validator);
    });
    return text;
}

py::list judge_failure(const ZoneCheck &c, py::object exception) {
    py::list verdict = pass_verdict();
    auto failure = guarded([&] {
        py::object loggable;
        if (truthy(c.debug) && zone_holds_secrets(c.z))
            loggable = description_without_values(exception);
        py::object x = openapi_exception_handler(c.default_result, c.request_id, exception, c.log);
        if (!truthy(x))
            return;
        if (truthy(c.debug))
            log_event(c.log, "debug", "openapi", msg_zone_detection, c.request_id, c.z,
                      core_attr("openapi_detected_desc"), loggable ? loggable : x);
        verdict = fail_verdict(x);
    });
    if (failure) {
        log_directly(c, msg_validation_error, *failure);
        return pass_verdict();
    }
    return verdict;
}

// The description of a validation error: the missing names of a "required" failure, else the
// failing element's name and value with the keyword.
py::object describe_validation_error(py::handle exception, py::handle validator) {
    if (py_equal(validator, "required")) {
        py::str names(exception.attr("validator_value"));
        py::object inner = names[py::slice(2, -2, 1)];
        return inner + format(" ({})", validator);
    }
    py::object instance_name = py::str("");
    py::object path = exception.attr("path");
    if (truthy(path))
        instance_name = py::str(path.attr("pop")()) + py::str(": ");
    return instance_name + py::str(exception.attr("instance")) + format(" ({})", validator);
}

} // namespace

py::list openapi_data_validation(py::object default_result, py::object request_id,
                                 py::object selected_path, py::object z, py::object d, py::object s,
                                 py::object log, py::object debug) {
    ZoneCheck c{default_result, request_id, selected_path, z, d, s, log, debug};
    // Path variables are judged by the validator alone.
    if (!py_equal(z, "uri")) {
        if (auto verdict = pre_checks(c))
            return *verdict;
    }
    std::optional<ArrayShortcut> shortcut;
    py::object exception = caught([&] {
        shortcut.emplace(c.d, c.s);
        run_validator(*shortcut);
    });
    if (!exception)
        return pass_verdict();
    if (shortcut)
        shortcut->restore_index(exception);
    return judge_failure(c, exception);
}

py::object openapi_exception_handler(py::object default_result, py::object request_id,
                                     py::object exception, py::object log) {
    py::object result = default_result;
    auto failure = guarded([&] {
        py::str kind(py::type::of(exception));
        if (has_member(kind, "jsonschema.exceptions.ValidationError")) {
            py::object validator = exception.attr("validator");
            if (truthy(validator))
                result = describe_validation_error(exception, validator);
            else
                log_event(log, "error", "openapi", msg_unknown_scenario, quoted(request_id),
                          validator);
            return;
        }
        // An unresolvable reference is a fault of the schema, not of the request: it is
        // reported like any other failure of the check and describes nothing.
        log_event(log, "error", "openapi", msg_unknown_exception, quoted(request_id), exception);
    });
    if (failure)
        log_event(log, "error", "openapi", msg_handler_error, quoted(request_id), *failure,
                  exception);
    return result;
}

// The validator fills its store of meta-schemas and vocabularies on first use, without a lock,
// and imports more of itself on the way: one validation at import, before any handler thread or
// analysis child exists, leaves nothing to be filled or imported later.
void prepare_validation() {
    py::module_ osv = py::module_::import("openapi_schema_validator");
    py::object cls = osv.attr("OAS31Validator");
    py::dict schema;
    schema["type"] = "object";
    schema["properties"] = py::dict(py::arg("n") = py::dict(py::arg("type") = "integer",
                                                            py::arg("format") = "int32"));
    py::dict options;
    options["format_checker"] = osv.attr("oas31_format_checker");
    options["resolver"] = local_resolver(cls, schema);
    silently([&] { validate(py::dict(py::arg("n") = "x"), schema, cls, options); });
}

} // namespace vexa
