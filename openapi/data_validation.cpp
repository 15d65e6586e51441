#include "openapi/data_validation.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/document_faults.hpp"
#include "openapi/large_arrays.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/validation_values.hpp"

namespace vexa {

namespace {

constexpr const char *text_pattern_failure = "Pattern validation failed in path \"{}\" (\"{}\")";
constexpr const char *text_float_failure = "Float validation failed in path \"{}\" ({})";
constexpr const char *text_nesting_failure = "Nesting validation failed in path \"{}\" ({})";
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

// One call's arguments, as the steps read them, and the document's rules.
struct ZoneCheck {
    py::object default_result, request_id, selected_path, z, d, s, log, debug;
    const DocumentRules &rules;
    py::object operation; // "POST /pets", or the path alone when the method is not known
    py::object variant;   // the body's media type, else empty
};

// These three messages go to the log only. They name the zone, the operation and the names of
// the data: request values (passwords of a login body) and whole schemas stay out, and the
// message is bounded like every quoted text. What fails here is the document's (a pattern that
// does not compile, a property schema that is no mapping): one entry per place in it.
void log_directly(const ZoneCheck &c, const char *tmpl, const py::str &error,
                  py::handle name = py::str("")) {
    if (first_meeting(c.rules.document_id, {c.operation, c.z, c.variant, py::str(tmpl), name}))
        c.log.attr("error")(quoted(format(tmpl, c.z, error, names_only(c.d), c.operation)));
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
    // A JSON Schema pattern matches anywhere in the value: "[a-f0-9]{32}" is met by "id-" and
    // 32 hex digits.
    return !truthy(py::module_::import("re").attr("search")(member(prop, "pattern"), v));
}

py::object convert_parameter(const ZoneCheck &c, py::handle prop, py::handle k, py::object v) {
    py::tuple parameter_zones = py::make_tuple("args", "cookie", "header");
    py::tuple literal_types = py::make_tuple("number", "integer", "boolean", "array");
    // The zone's values were read by their schemas already (zone_values); a value that is not text
    // is not read again.
    if (!PyUnicode_Check(v.ptr()) || !has_member(parameter_zones, c.z) ||
        !has_member(literal_types, member(prop, "type")))
        return v;
    v = literal_value(member(prop, "type"), v);
    set_member(c.d, k, v);
    return v;
}

// JSON does not tell 100 from 100.0: a whole number is a float and a double as much as one
// written with a point. A truth value is no number here.
bool is_number(py::handle v) {
    return PyFloat_Check(v.ptr()) || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()));
}

bool float_fails(py::handle prop, py::handle v) {
    if (!py_equal(member(prop, "type"), "number") || !has_member(prop, "format"))
        return false;
    py::object fmt = member(prop, "format");
    if (!py_equal(fmt, "float") && !py_equal(fmt, "double"))
        return false;
    return !is_number(v);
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
    // A body that is not a mapping (a list, a text) and a schema without its own "properties"
    // (an array, allOf, oneOf) are ordinary: there is nothing for these checks to walk.
    if (!PyDict_Check(c.d.ptr()) || !PyDict_Check(optional_member(c.s, py::str("properties")).ptr()))
        return std::nullopt;
    auto phase_failure = guarded([&] {
        py::object sp = member(c.s, "properties");
        // A copy of the pairs: nullable values are removed from d during the walk.
        for (auto pair : c.d.attr("copy")().attr("items")()) {
            py::object k = member(pair, py::int_(0));
            py::object v = member(pair, py::int_(1));
            auto pair_failure = guarded([&] { verdict = check_pair(c, sp, k, v); });
            if (pair_failure)
                log_directly(c, msg_pair_error, *pair_failure, k);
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
py::object local_resolver(py::handle validator_class, py::handle schema,
                          py::object lookup = py::object()) {
    py::dict options;
    options["id_of"] = validator_class.attr("ID_OF");
    if (lookup)
        options["remote_cache"] = lookup;
    py::object resolver = py::module_::import("jsonschema")
                              .attr("RefResolver")
                              .attr("from_schema")(schema, **options);
    resolver.attr("resolve_remote") = py::cpp_function(&refuse_remote_reference);
    return resolver;
}

// int32 and int64 are ranges of whole numbers: a number written with a point ("31616.0") is one
// when nothing follows the point. Anything that is not a number fails, as the library's checks
// have it.
bool whole_in_range(py::handle instance, int bits) {
    if (PyLong_Check(instance.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(instance.ptr(), &overflow);
        if (overflow != 0)
            return false;
        if (value == -1 && PyErr_Occurred())
            throw py::error_already_set();
        return bits == 64 || (value >= INT32_MIN && value <= INT32_MAX);
    }
    if (!PyFloat_Check(instance.ptr()))
        return false;
    double value = PyFloat_AS_DOUBLE(instance.ptr());
    if (!std::isfinite(value) || value != std::floor(value))
        return false;
    double bound = std::ldexp(1.0, bits - 1);
    return value >= -bound && value < bound;
}

// A copy of the library's format checker with the integer formats checked by their ranges, the
// floating formats met by whole numbers too, and binary met by text.
py::object ranged_format_checker(py::handle library_checker) {
    py::object checker =
        py::module_::import("jsonschema").attr("FormatChecker")(py::arg("formats") = py::tuple());
    checker.attr("checkers") = py::dict(library_checker.attr("checkers"));
    checker.attr("checks")("int32")(
        py::cpp_function([](py::handle instance) { return whole_in_range(instance, 32); }));
    checker.attr("checks")("int64")(
        py::cpp_function([](py::handle instance) { return whole_in_range(instance, 64); }));
    for (const char *floating : {"float", "double"})
        checker.attr("checks")(floating)(
            py::cpp_function([](py::handle instance) { return is_number(instance); }));
    // Request bodies reach the inspection as text, so an uploaded file is text here: a "binary"
    // that only bytes satisfy (OpenAPI 3.0's) would fail every upload.
    if (has_member(checker.attr("checkers"), "binary"))
        checker.attr("checks")("binary")(py::cpp_function([](py::handle instance) {
            return PyUnicode_Check(instance.ptr()) || PyBytes_Check(instance.ptr());
        }));
    // A check declares the errors that mean "not of this format"; any other error it raises on a
    // client's value (a pattern under "regex" nested past the interpreter's recursion limit) would
    // end the validation. A value that its format's check cannot read is not of that format.
    py::dict checks = checker.attr("checkers");
    for (auto item : py::dict(checks))
        checks[item.first] =
            py::make_tuple(member(item.second, py::int_(0)), py::handle(PyExc_Exception));
    return checker;
}

// "nullable": true lets null through the whole schema object that carries it, beside allOf,
// oneOf or a reference as much as beside "type", in 3.0 documents and in the 3.1 documents that
// are still written with it. Only the boolean true itself counts: under any other "nullable" a
// null is judged by the keywords alone (the library's 3.0 "type" takes any value equal to true).
py::object nullable_aware(py::object keyword) {
    return py::cpp_function([keyword](py::object validator, py::object value, py::object instance,
                                      py::object schema) -> py::object {
        if (instance.is_none() && PyDict_Check(schema.ptr())) {
            PyObject *nullable = PyDict_GetItemString(schema.ptr(), "nullable");
            if (nullable == Py_True)
                return py::tuple();
            if (nullable) {
                py::dict without = py::reinterpret_borrow<py::dict>(schema).attr("copy")();
                remove_member(without, "nullable");
                return keyword(validator, value, instance, without);
            }
        }
        return keyword(validator, value, instance, schema);
    });
}

// The keywords that can fail a null. The others (properties, required, items, bounds, lengths,
// pattern ...) judge only values of their own kind and let a null through unwrapped, which spares
// a call per keyword and value.
constexpr const char *null_failing_keywords[] = {"type", "enum", "const", "allOf",
                                                 "anyOf", "oneOf", "not", "$ref",
                                                 "$dynamicRef", "if", "format"};

py::dict nullable_keywords(py::dict keywords) {
    py::dict wrapped = keywords.attr("copy")();
    for (const char *name : null_failing_keywords)
        if (has_member(keywords, name))
            wrapped[name] = nullable_aware(py::reinterpret_borrow<py::object>(keywords[name]));
    return wrapped;
}

// The library reads a discriminator's property from whatever value it meets, and raises on one
// that is not an object (a text beside the object forms of a oneOf, a null of anyOf [.., null]):
// a request that the document allows then ends the check with an error entry. Only an object can
// hold the discriminating property; any other value is judged by the combinator alone.
py::object discriminating_objects_only(py::object with_discriminator, py::object plain) {
    return py::cpp_function([with_discriminator, plain](py::object validator, py::object value,
                                                        py::object instance, py::object schema) {
        return PyDict_Check(instance.ptr()) ? with_discriminator(validator, value, instance, schema)
                                            : plain(validator, value, instance, schema);
    });
}

// The library divides a number by a fractional multipleOf and takes the quotient's ratio, which an
// infinite number (a client's 1e999 reads as one) does not have: the validation ended with an
// error. An infinite number is a multiple of nothing.
py::object finite_multiples(py::object keyword) {
    return py::cpp_function([keyword](py::object validator, py::object value, py::object instance,
                                      py::object schema) -> py::object {
        if (!PyFloat_Check(instance.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(instance.ptr())))
            return keyword(validator, value, instance, schema);
        py::list errors;
        errors.append(py::module_::import("jsonschema.exceptions")
                          .attr("ValidationError")(format("{} is not a multiple of {}",
                                                          py::repr(instance), value)));
        return errors;
    });
}

py::dict keywords_for_any_value(py::object validators) {
    py::module_ plain = py::module_::import("jsonschema._validators");
    // A copy: the library's classes keep their own keywords.
    py::dict adjusted = validators.attr("copy")();
    for (const char *keyword : {"allOf", "oneOf", "anyOf"})
        adjusted[keyword] = discriminating_objects_only(
            py::reinterpret_borrow<py::object>(adjusted[keyword]), plain.attr(keyword));
    adjusted["multipleOf"] =
        finite_multiples(py::reinterpret_borrow<py::object>(adjusted["multipleOf"]));
    return adjusted;
}

py::object extended(py::handle base, py::dict keywords) {
    return py::module_::import("jsonschema.validators")
        .attr("extend")(base, py::arg("validators") = keywords);
}

// 3.1's own validator, and one that also reads "nullable": every keyword wrapped costs a call
// more per keyword, paid only by the documents that use it.
py::object openapi31_validator_class(bool nullable) {
    py::object base = py::module_::import("openapi_schema_validator").attr("OAS31Validator");
    py::dict keywords = keywords_for_any_value(base.attr("VALIDATORS"));
    return extended(base, nullable ? nullable_keywords(keywords) : keywords);
}

py::object openapi30_validator_class() {
    py::module_ osv = py::module_::import("openapi_schema_validator");
    py::module_ keywords = py::module_::import("openapi_schema_validator._validators");
    py::object base = osv.attr("OAS30Validator");
    py::dict adjusted = keywords_for_any_value(base.attr("VALIDATORS"));
    adjusted["required"] = keywords.attr("write_required");
    adjusted["readOnly"] = keywords.attr("not_implemented");
    adjusted["writeOnly"] = keywords.attr("not_implemented");
    return extended(base, nullable_keywords(adjusted));
}

// The validator classes and format checkers, built once per process and never released (they
// would outlive the interpreter otherwise).
struct Validators {
    py::object oas31, oas31_nullable, oas30, formats31, formats30, best_match;
};

const Validators &validators() {
    static Validators *built = [] {
        py::module_ osv = py::module_::import("openapi_schema_validator");
        auto *v = new Validators();
        v->oas31 = openapi31_validator_class(false);
        v->oas31_nullable = openapi31_validator_class(true);
        v->oas30 = openapi30_validator_class();
        v->formats31 = ranged_format_checker(osv.attr("oas31_format_checker"));
        v->formats30 = ranged_format_checker(osv.attr("oas30_format_checker"));
        v->best_match = py::module_::import("jsonschema.exceptions").attr("best_match");
        return v;
    }();
    return *built;
}

// The schema is checked against the validator's meta-schema, as the library's own validate()
// does; that check gets a local resolver too, so a meta-schema that the library's store lacks
// can never be fetched over the network.
py::object meta_checker(py::handle cls) {
    py::object meta_schema = cls.attr("META_SCHEMA");
    py::object meta_cls = py::module_::import("jsonschema.validators")
                              .attr("validator_for")(meta_schema, py::arg("default") = cls);
    return meta_cls(meta_schema, py::arg("format_checker") = meta_cls.attr("FORMAT_CHECKER"),
                    py::arg("resolver") = local_resolver(meta_cls, meta_schema));
}

// A checker's resolver keeps the scope of the check under way and what it looked up: one
// checker serves the checks of one thread in turn, and most of a check's time is the resolver
// learning the meta-schema, so a run of checks shares one (given as `checker`).
void check_schema(py::handle cls, py::handle schema, py::object checker = py::object()) {
    if (!checker)
        checker = meta_checker(cls);
    for (py::handle error : checker.attr("iter_errors")(schema)) {
        py::object failure = py::module_::import("jsonschema.exceptions")
                                 .attr("SchemaError")
                                 .attr("create_from")(error);
        raise_error(py::type::handle_of(failure), failure);
    }
}

// Whether this process found a compiled document's zone schema sound, by document, operation,
// zone and variant. Checking a schema against the meta-schema costs far more than validating a
// request with it, and a compiled schema never changes: one check per process is enough, and a
// broken schema is reported once instead of with every request. Only read and written with the
// interpreter lock held; forked children inherit what is known. A new compilation has a new id,
// so entries of documents no longer published are dropped when the record grows past its bound.
constexpr size_t max_checked_schemas = 100000;

// A zone schema's verdict. A parameter zone whose schema is broken in some parameters keeps
// the others: `mended` is the zone's schema without the broken ones, made the first time a
// request meets it (`mended_known`), and nothing when the zone cannot be mended so.
struct SchemaVerdict {
    bool sound = true;
    bool mended_known = false;
    py::object mended;
};

std::unordered_map<std::string, SchemaVerdict> &checked_schemas() {
    static auto *checked = new std::unordered_map<std::string, SchemaVerdict>();
    return *checked;
}

std::string checked_key(const ZoneCheck &c) {
    std::string key = c.rules.document_id;
    for (py::handle part : {c.operation, c.z, c.variant}) {
        key += '\n';
        key += py::str(part).cast<std::string>();
    }
    return key;
}

// The time cap of the inspection running on this thread, if any.
thread_local std::optional<std::chrono::steady_clock::time_point> inspection_deadline;

// Raised past the cap: derived from BaseException, so that no step's guard takes it for a
// finding or a fault of the step, and the inspection that set the cap is the one that ends.
PyObject *inspection_time_up = nullptr;

void check_inspection_time() {
    if (inspection_deadline && std::chrono::steady_clock::now() > *inspection_deadline)
        raise_error(inspection_time_up, py::str("the inspection's time cap was reached"));
}

// A resolver searches the whole of its document for anchors and identifiers on its first lookup:
// for a large document that costs more than the validation. Each compiled document gets one
// resolver per process whose lookups (reference text to target) every validation of the
// document shares; each validation still has its own resolver, which keeps the scope of the
// reference it is in. Only read and written with the interpreter lock held; a new compilation
// has a new id, so the record is emptied when it grows past its bound.
constexpr size_t max_document_lookups = 1024;

std::unordered_map<std::string, py::object> &document_lookups() {
    static auto *lookups = new std::unordered_map<std::string, py::object>();
    return *lookups;
}

py::object shared_lookup(const DocumentRules &rules, py::handle cls) {
    auto found = document_lookups().find(rules.document_id);
    if (found != document_lookups().end())
        return found->second;
    py::object prototype = local_resolver(cls, rules.references);
    // The search of the whole document for anchors and identifiers, made now: a pointer that
    // leads nowhere runs it to the end.
    silently([&] { prototype.attr("resolve_from_url")("#/"); });
    py::dict resolved;
    py::object lookup = py::cpp_function([prototype, resolved](py::object url) -> py::object {
        // Every reference a validation follows comes here: a schema that makes the validation
        // follow references without end is stopped at the inspection's time cap.
        check_inspection_time();
        PyObject *known = PyDict_GetItemWithError(resolved.ptr(), url.ptr());
        if (known)
            return py::reinterpret_borrow<py::object>(known);
        if (PyErr_Occurred())
            throw py::error_already_set();
        py::object target = prototype.attr("resolve_from_url")(url);
        set_member(resolved, url, target);
        return target;
    });
    if (document_lookups().size() >= max_document_lookups)
        document_lookups().clear();
    document_lookups()[rules.document_id] = lookup;
    return lookup;
}

py::object validator_class(const DocumentRules &rules) {
    if (rules.openapi30)
        return validators().oas30;
    return rules.nullable ? validators().oas31_nullable : validators().oas31;
}

py::object validator_class(const ZoneCheck &c) {
    return validator_class(c.rules);
}

// A parameter zone's schema is ours, not the document's: its "required" lists a name once for
// each parameter that requires it, and may be empty, which the 3.0 meta-schema rejects. It is
// checked as the schema it means: each name once, no empty list.
py::object checkable(const ZoneCheck &c) {
    PyObject *required = PyDict_Check(c.s.ptr()) ? PyDict_GetItemString(c.s.ptr(), "required")
                                                 : nullptr;
    if (py_equal(c.z, "body") || !required || !PyList_Check(required))
        return c.s;
    py::dict schema = c.s.attr("copy")();
    py::list names;
    for (py::handle name : py::handle(required))
        if (!has_member(names, name))
            names.append(name);
    if (names.empty())
        remove_member(schema, "required");
    else
        schema["required"] = names;
    return schema;
}

// The schema's check against the meta-schema, remembered under `key`: the failure, or nothing.
py::object check_once(const ZoneCheck &c, const std::string &key) {
    py::object broken = caught([&] { check_schema(validator_class(c), checkable(c)); });
    if (checked_schemas().size() >= max_checked_schemas)
        checked_schemas().clear();
    SchemaVerdict verdict;
    verdict.sound = !broken;
    checked_schemas()[key] = verdict;
    return broken;
}

// A number too long for the interpreter to convert reaches the validator as its text and fails as
// text where a number is wanted; under a schema that bounds the number it fails that bound, as
// the value it is would. Only values read from text (parameters, form and multipart fields): a
// JSON body's text is text.
bool read_from_text(const ZoneCheck &c) {
    if (!py_equal(c.z, "body"))
        return true;
    if (!PyUnicode_Check(c.variant.ptr()))
        return false;
    py::object media = media_type(c.variant);
    return is_form_media_type(media) || is_multipart_media_type(media);
}

void bounded_by_document(const ZoneCheck &c, py::handle error) {
    if (!py_equal(error.attr("validator"), "type") || !read_from_text(c))
        return;
    py::object schema = error.attr("schema");
    py::object keyword = refused_integer_bound(schema, error.attr("instance"));
    if (keyword.is_none())
        return;
    error.attr("validator") = keyword;
    error.attr("validator_value") = member(schema, keyword);
}

// A parameter zone's schema without the parameters whose own schemas are broken (they are
// passed over, not the zone), or nothing when no parameter is to blame or what is left is still
// broken. A body's schema is one schema and is never mended.
py::object mended_schema(const ZoneCheck &c) {
    if (py_equal(c.z, "body"))
        return py::none();
    py::object cls = validator_class(c);
    py::object schema = checkable(c);
    if (schema.ptr() == c.s.ptr())
        schema = c.s.attr("copy")();
    py::object properties = optional_member(schema, py::str("properties"));
    if (!PyDict_Check(properties.ptr()))
        return py::none();
    py::dict kept;
    py::list dropped;
    for (auto item : py::reinterpret_borrow<py::dict>(properties)) {
        if (caught([&] { check_schema(cls, item.second); }))
            dropped.append(item.first);
        else
            kept[item.first] = item.second;
    }
    if (dropped.empty())
        return py::none();
    schema["properties"] = kept;
    py::object required = optional_member(schema, py::str("required"));
    if (PyList_Check(required.ptr())) {
        py::list rest;
        for (py::handle name : required)
            if (!has_member(dropped, name))
                rest.append(name);
        if (rest.empty())
            remove_member(schema, "required");
        else
            schema["required"] = rest;
    }
    if (caught([&] { check_schema(cls, schema); }))
        return py::none();
    return schema;
}

// The zone schema that a request is validated against, when the schema of the zone is known
// broken: the mended one (a copy, which the pre-checks may change), or nothing.
py::object usable_schema(const ZoneCheck &c, const std::string &key, SchemaVerdict verdict) {
    if (!verdict.mended_known) {
        // Checking the parameters runs the interpreter, and with it other threads: the record
        // is written anew, not through a reference into it.
        verdict.mended = mended_schema(c);
        verdict.mended_known = true;
        checked_schemas()[key] = verdict;
    }
    if (verdict.mended.is_none())
        return py::none();
    py::dict copy = verdict.mended.attr("copy")();
    copy["properties"] = member(copy, "properties").attr("copy")();
    return copy;
}

// The verdicts of each compiled document's zones that this process prepared, by document id
// (operation, zone and variant -> sound), to be handed to processes forked before the document
// was read. Bounded like the record of checked schemas.
std::unordered_map<std::string, py::dict> &prepared_verdicts() {
    static auto *verdicts = new std::unordered_map<std::string, py::dict>();
    return *verdicts;
}

// Whether a zone schema was found sound, by the version whose meta-schema checked it and the
// schema's JSON text. Bounded like the record of checked schemas.
std::unordered_map<std::string, bool> &sound_contents() {
    static auto *contents = new std::unordered_map<std::string, bool>();
    return *contents;
}

std::string verdict_key(const ZoneCheck &c) {
    return checked_key(c).substr(c.rules.document_id.size() + 1);
}

// Members whose values are data (examples, defaults, enumerations, extensions), not schemas.
bool holds_data(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return true;
    py::str name = py::reinterpret_borrow<py::str>(key);
    for (const char *data : {"enum", "const", "example", "examples", "default"})
        if (py_equal(name, data))
            return true;
    return starts_with(name, "x-");
}

// A copy of a schema in which every mapping already met in `seen` is an empty schema; the
// mappings met for the first time are added to `seen` and to `added`. A compiled document shares
// the schemas its references reach; a schema's soundness does not depend on where it stands, so
// checking each shared schema where it is first met checks them all, in time linear in the
// document. Data members are kept as they are and are not counted as met.
using Sightings = std::unordered_map<PyObject *, py::object>;

py::object first_sightings(py::handle value, Sightings &seen, std::vector<PyObject *> &added) {
    let_others_run();
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value)
            out.append(first_sightings(item, seen, added));
        return out;
    }
    if (!PyDict_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    if (seen.count(value.ptr()))
        return py::dict();
    seen.emplace(value.ptr(), py::reinterpret_borrow<py::object>(value));
    added.push_back(value.ptr());
    py::dict out;
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value.ptr(), &pos, &key, &item))
        if (PyDict_SetItem(out.ptr(), key,
                           holds_data(key) ? item : first_sightings(item, seen, added).ptr()) < 0)
            throw py::error_already_set();
    return out;
}

// The zone's own schema is the one checked against the meta-schema; the validator is given what
// the long-array shortcut leaves of schema and values.
void run_validator(const ZoneCheck &c, bool schema_checked, const ArrayShortcut &shortcut) {
    py::object cls = validator_class(c);
    if (!schema_checked)
        check_schema(cls, checkable(c));
    const py::object &s = shortcut.schema();
    py::object root = c.rules.references ? c.rules.references : s;
    py::dict options;
    options["format_checker"] = c.rules.openapi30 ? validators().formats30 : validators().formats31;
    // A schema that is neither a mapping nor a truth value fails the schema check first.
    if (c.rules.references && !c.rules.document_id.empty())
        options["resolver"] = local_resolver(cls, root, shared_lookup(c.rules, cls));
    else if (PyDict_Check(root.ptr()) || PyBool_Check(root.ptr()))
        options["resolver"] = local_resolver(cls, root);
    py::object validator = cls(s, **options);
    py::object error = validators().best_match(validator.attr("iter_errors")(shortcut.instance()));
    if (error.is_none())
        return;
    bounded_by_document(c, error);
    raise_error(py::type::handle_of(error), error);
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

// The validator follows a value's nesting with the interpreter's own recursion, which a client
// can outlast with a value nested some hundred levels under a recursive schema. A value nested
// this deep is the client's doing; a schema whose references loop without descending into the
// value runs out of recursion with any value, which is the document's.
constexpr size_t client_nesting = 16;

bool nested_deeper_than(py::handle value, size_t levels) {
    std::vector<std::pair<py::handle, size_t>> open{{value, 0}};
    while (!open.empty()) {
        auto [v, depth] = open.back();
        open.pop_back();
        if (depth > levels)
            return true;
        if (PyDict_Check(v.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(v))
                open.emplace_back(item.second, depth + 1);
        } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            for (py::handle item : v)
                open.emplace_back(item, depth + 1);
        }
    }
    return false;
}

bool too_deep_to_follow(const ZoneCheck &c, py::handle exception) {
    return PyErr_GivenExceptionMatches(exception.ptr(), PyExc_RecursionError) &&
           nested_deeper_than(c.d, client_nesting);
}

bool is_validation_error(py::handle exception) {
    return has_member(py::str(py::type::of(exception)), "jsonschema.exceptions.ValidationError");
}

py::list judge_failure(const ZoneCheck &c, py::object exception) {
    // Every value of a request is judged; what the validator fails on otherwise (a reference
    // that leads nowhere) is the document's, reported the first time.
    if (!is_validation_error(exception) &&
        !first_meeting(c.rules.document_id, {c.operation, c.z, c.variant, py::str("validator")}))
        return pass_verdict();
    py::list verdict = pass_verdict();
    py::object failure = caught([&] {
        py::object loggable;
        if (truthy(c.debug) && zone_holds_secrets(c.z))
            loggable = description_without_values(exception);
        py::object x = openapi_exception_handler(c.default_result, c.request_id, exception, c.log);
        if (!truthy(x))
            return;
        if (truthy(c.debug))
            log_event(c.log, "debug", "openapi", msg_zone_detection, c.request_id, c.z,
                      core_attr("openapi_detected_desc"), quoted(loggable ? loggable : x));
        verdict = fail_verdict(x);
    });
    if (failure) {
        // Describing a value nested nearly as deep as the JSON reader reads needs as much
        // recursion again.
        if (too_deep_to_follow(c, failure))
            return detected(c, format(text_nesting_failure, c.selected_path, c.z));
        log_directly(c, msg_validation_error, py::str(failure));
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
    static const DocumentRules *standalone = new DocumentRules();
    return validate_operation_zone(*standalone, selected_path, py::str(""), default_result,
                                   request_id, selected_path, z, d, s, log, debug);
}

py::list validate_operation_zone(const DocumentRules &rules, py::handle operation,
                                 py::handle variant, py::object default_result,
                                 py::object request_id, py::object selected_path, py::object z,
                                 py::object d, py::object s, py::object log, py::object debug) {
    ZoneCheck c{default_result,
                request_id,
                selected_path,
                z,
                d,
                s,
                log,
                debug,
                rules,
                py::reinterpret_borrow<py::object>(operation),
                py::reinterpret_borrow<py::object>(variant)};
    // A key that cannot be written (a path with a lone surrogate) leaves the schema to be checked
    // with every request, as for a schema of no compiled document.
    std::string key;
    bool known = !rules.document_id.empty() && !caught([&] { key = checked_key(c); });
    if (known) {
        auto found = checked_schemas().find(key);
        if (found == checked_schemas().end()) {
            // Reported this once, through the handler, like any failure of the check.
            if (py::object broken = check_once(c, key)) {
                py::list verdict = judge_failure(c, broken);
                if (!verdict_passed(verdict))
                    return verdict;
            }
            found = checked_schemas().find(key);
        }
        // The check and its report run the interpreter, and with it other threads, which may
        // have emptied the record meanwhile.
        if (found != checked_schemas().end() && !found->second.sound) {
            py::object mended = usable_schema(c, key, found->second);
            if (mended.is_none())
                return pass_verdict();
            c.s = mended;
        }
    }
    // Path variables are judged by the validator alone.
    if (!py_equal(z, "uri")) {
        if (auto verdict = pre_checks(c))
            return *verdict;
    }
    std::optional<ArrayShortcut> shortcut;
    py::object exception = caught([&] {
        shortcut.emplace(c.d, c.s);
        run_validator(c, known, *shortcut);
    });
    if (!exception)
        return pass_verdict();
    if (too_deep_to_follow(c, exception))
        return detected(c, format(text_nesting_failure, c.selected_path, c.z));
    if (shortcut)
        shortcut->restore_index(exception);
    return judge_failure(c, exception);
}

// Each zone of a compiled document as the request validation hands it over: path, operation,
// zone, variant and schema.
template <class F> void for_each_zone_schema(py::handle compiled, F &&visit) {
    for (auto path : py::reinterpret_borrow<py::dict>(compiled)) {
        if (py_equal(path.first, document_key) || !PyDict_Check(path.second.ptr()))
            continue;
        for (auto operation : py::reinterpret_borrow<py::dict>(path.second)) {
            if (!PyDict_Check(operation.second.ptr()))
                continue;
            for (auto zone : py::reinterpret_borrow<py::dict>(operation.second)) {
                if (!PyDict_Check(zone.second.ptr()))
                    continue;
                if (!py_equal(zone.first, "body")) {
                    if (!has_member(zone.second, "properties"))
                        continue;
                    // How parameters are written is no schema.
                    py::object s = zone.second.attr("copy")();
                    discard_member(s, "encoding");
                    visit(path.first, operation.first, zone.first, py::str(""), s);
                    continue;
                }
                py::object content = optional_member(zone.second, py::str("content"));
                if (!PyDict_Check(content.ptr()))
                    continue;
                for (auto media : py::reinterpret_borrow<py::dict>(content))
                    if (PyDict_Check(media.second.ptr()) && has_member(media.second, "schema"))
                        visit(path.first, operation.first, zone.first, media.first,
                              member(media.second, "schema"));
            }
        }
    }
}

// A member that cannot be read as written here leaves the defaults.
bool prepare_document_validation(py::handle compiled, py::handle log,
                                 std::chrono::steady_clock::time_point deadline) {
    DocumentRules rules = document_rules(compiled);
    if (rules.document_id.empty())
        return true;
    py::dict verdicts;
    struct Pending {
        ZoneCheck c;
        std::string key, content;
    };
    std::vector<Pending> pending;
    py::object dumps = py::module_::import("json").attr("dumps");
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    auto verdict = [&](const ZoneCheck &c, bool sound) {
        set_member(verdicts, py::str(verdict_key(c)), py::bool_(sound));
    };
    if (checked_schemas().size() >= max_checked_schemas)
        checked_schemas().clear();
    for_each_zone_schema(compiled, [&](py::handle path, py::handle method, py::handle z,
                                       py::handle variant, py::object s) {
        let_others_run();
        py::object operation = format("{} {}", method, path);
        ZoneCheck c{py::str(""), operation, py::reinterpret_borrow<py::object>(path),
                    py::reinterpret_borrow<py::object>(z), py::dict(), s,
                    py::reinterpret_borrow<py::object>(log), py::none(), rules, operation,
                    py::reinterpret_borrow<py::object>(variant)};
        std::string key = checked_key(c);
        auto known = checked_schemas().find(key);
        if (known != checked_schemas().end())
            return verdict(c, known->second.sound);
        // The same schema text is sound or not wherever it stands: zones written alike, in this
        // document or any other read before, are checked once.
        std::string content;
        silently([&] {
            content = (rules.openapi30 ? "3.0\n" : rules.nullable ? "3.1 nullable\n" : "3.1\n") +
                      dumps(checkable(c)).cast<std::string>();
        });
        auto alike = content.empty() ? sound_contents().end() : sound_contents().find(content);
        if (alike != sound_contents().end() && alike->second) {
            checked_schemas()[key] = SchemaVerdict();
            return verdict(c, true);
        }
        pending.push_back(Pending{c, key, content});
    });
    // Each shared schema is checked where it is first met; a zone found broken that way is checked
    // again as a whole, as a request would check it, so that it is told apart and reported as
    // itself, and what it met first counts as unchecked again.
    Sightings seen;
    std::unordered_map<std::string, bool> alike;
    py::object checker;
    if (sound_contents().size() >= max_checked_schemas)
        sound_contents().clear();
    for (const Pending &p : pending) {
        if (!in_time())
            return false;
        auto twin = p.content.empty() ? alike.end() : alike.find(p.content);
        std::vector<PyObject *> added;
        bool sound = twin != alike.end() ? twin->second : !caught([&] {
            if (!checker)
                checker = meta_checker(validator_class(p.c));
            check_schema(validator_class(p.c), first_sightings(checkable(p.c), seen, added),
                         checker);
        });
        if (sound) {
            checked_schemas()[p.key] = SchemaVerdict();
        } else {
            for (PyObject *met : added)
                seen.erase(met);
            if (py::object broken = check_once(p.c, p.key))
                openapi_exception_handler(p.c.default_result, p.c.operation, broken, p.c.log);
            sound = checked_schemas()[p.key].sound;
        }
        if (!p.content.empty()) {
            alike[p.content] = sound;
            sound_contents()[p.content] = sound;
        }
        verdict(p.c, sound);
    }
    if (prepared_verdicts().size() >= max_document_lookups)
        prepared_verdicts().clear();
    prepared_verdicts()[rules.document_id] = verdicts;
    if (rules.references)
        shared_lookup(rules, validator_class(rules));
    return true;
}

py::object document_verdicts(const DocumentRules &rules) {
    auto found = prepared_verdicts().find(rules.document_id);
    if (rules.document_id.empty() || found == prepared_verdicts().end())
        return py::object();
    return found->second;
}

InspectionTimeCap::InspectionTimeCap(double seconds) : outer_(inspection_deadline) {
    auto cap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    inspection_deadline = std::chrono::steady_clock::now() + cap;
}

InspectionTimeCap::~InspectionTimeCap() {
    inspection_deadline = outer_;
}

bool is_inspection_time_up(const py::error_already_set &e) {
    return inspection_time_up && e.matches(inspection_time_up);
}

namespace {

// Whether any mapping within `compiled` has a member "nullable". The walk keeps its own stack
// (a compiled document can nest deeper than C++ recursion should go) and visits an object once
// (resolved references share their targets).
bool holds_nullable(py::handle compiled) {
    std::vector<PyObject *> pending{compiled.ptr()};
    std::unordered_set<PyObject *> visited;
    while (!pending.empty()) {
        PyObject *node = pending.back();
        pending.pop_back();
        if (!visited.insert(node).second)
            continue;
        if (PyDict_Check(node)) {
            if (PyDict_GetItemString(node, "nullable"))
                return true;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &key, &value))
                pending.push_back(value);
        } else if (PyList_Check(node)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i)
                pending.push_back(PyList_GET_ITEM(node, i));
        }
    }
    return false;
}

// What this process found, per compiled document, about "nullable"; emptied past its bound
// like the other records of documents.
std::unordered_map<std::string, bool> &nullable_documents() {
    static auto *found = new std::unordered_map<std::string, bool>();
    return *found;
}

bool document_uses_nullable(py::handle compiled, const std::string &id) {
    auto found = nullable_documents().find(id);
    if (found != nullable_documents().end())
        return found->second;
    bool uses = holds_nullable(compiled);
    if (nullable_documents().size() >= max_document_lookups)
        nullable_documents().clear();
    nullable_documents()[id] = uses;
    return uses;
}

} // namespace

namespace {

// Verdicts handed down with a document that this process did not prepare itself.
void adopt_verdicts(const std::string &id, py::handle verdicts) {
    if (id.empty() || !PyDict_Check(verdicts.ptr()))
        return;
    if (checked_schemas().size() >= max_checked_schemas)
        checked_schemas().clear();
    PyObject *key, *sound;
    Py_ssize_t pos = 0;
    while (PyDict_Next(verdicts.ptr(), &pos, &key, &sound))
        if (PyUnicode_Check(key) && PyBool_Check(sound)) {
            SchemaVerdict verdict;
            verdict.sound = sound == Py_True;
            checked_schemas().emplace(id + '\n' + py::str(key).cast<std::string>(), verdict);
        }
}

} // namespace

DocumentRules document_rules(py::handle compiled) {
    DocumentRules rules;
    silently([&] {
        py::object document = optional_member(compiled, py::str(document_key));
        if (!PyDict_Check(document.ptr()))
            return;
        DocumentRules read;
        py::object id = optional_member(document, py::str("id"));
        if (PyUnicode_Check(id.ptr()))
            read.document_id = id.cast<std::string>();
        read.openapi30 = py_equal(optional_member(document, py::str("version")), "3.0");
        py::object references = optional_member(document, py::str("references"));
        if (PyDict_Check(references.ptr()))
            read.references = references;
        if (!read.document_id.empty())
            read.nullable = document_uses_nullable(compiled, read.document_id);
        rules = read;
        adopt_verdicts(read.document_id, optional_member(document, py::str(verdicts_key)));
    });
    return rules;
}

py::object openapi_exception_handler(py::object default_result, py::object request_id,
                                     py::object exception, py::object log) {
    py::object result = default_result;
    auto failure = guarded([&] {
        if (is_validation_error(exception)) {
            py::object validator = exception.attr("validator");
            if (truthy(validator))
                result = describe_validation_error(exception, validator);
            else
                log_event(log, "error", "openapi", msg_unknown_scenario, quoted(request_id),
                          validator);
            return;
        }
        // An unresolvable reference is a fault of the schema, not of the request: it is
        // reported like any other failure of the check and describes nothing. A schema error's
        // text goes on with the schema it failed in; its message alone says what failed.
        py::object text = PyObject_HasAttrString(exception.ptr(), "message")
                              ? py::object(py::str(exception.attr("message")))
                              : py::object(py::str(exception));
        log_event(log, "error", "openapi", msg_unknown_exception, quoted(request_id),
                  quoted(text));
    });
    // The failure's kind alone: a validation error's text holds the schema and the value.
    if (failure)
        log_event(log, "error", "openapi", msg_handler_error, quoted(request_id), quoted(*failure),
                  py::type::of(exception).attr("__name__"));
    return result;
}

// The validator fills its store of meta-schemas and vocabularies on first use, without a lock,
// and imports more of itself on the way: one validation of each version at import, before any
// handler thread or analysis child exists, leaves nothing to be filled or imported later.
void prepare_validation() {
    if (!inspection_time_up)
        inspection_time_up = checked(PyErr_NewException("vexa_core.InspectionTimeUp",
                                                        PyExc_BaseException, nullptr))
                                 .release()
                                 .ptr();
    DocumentRules rules[2];
    rules[1].openapi30 = true;
    for (const DocumentRules &r : rules) {
        py::dict schema;
        schema["type"] = "object";
        schema["properties"] = py::dict(py::arg("n") = py::dict(py::arg("type") = "integer",
                                                                py::arg("format") = "int32"));
        py::object none = py::none();
        ZoneCheck c{none, none, none, py::str("body"), py::dict(py::arg("n") = "x"), schema,
                    none, none, r, none, none};
        silently([&] { run_validator(c, false, ArrayShortcut(c.d, c.s)); });
    }
}

} // namespace vexa
