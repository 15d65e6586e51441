#include "openapi/data_validation.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure_text.hpp"
#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "openapi/data_prechecks.hpp"
#include "openapi/document_faults.hpp"
#include "openapi/large_arrays.hpp"
#include "openapi/literal_values.hpp"
#include "openapi/media_types.hpp"
#include "openapi/reference_lookups.hpp"
#include "openapi/schema_verdicts.hpp"
#include "openapi/secret_zones.hpp"
#include "openapi/validation_errors.hpp"
#include "openapi/validator_classes.hpp"
#include "openapi/verdicts.hpp"
#include "openapi/zone_check.hpp"

namespace vexa {

namespace {

constexpr const char *text_nesting_failure = "Nesting validation failed in path \"{}\" ({})";
constexpr const char *msg_zone_detection =
    "OpenAPI processing result for request {} in zone {}: {} ({})";
constexpr const char *msg_validation_error =
    "An error occurred in OpenAPI data validation in {}: {} ({} / {})";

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

} // namespace

py::list openapi_data_validation(py::object default_result, py::object request_id,
                                 py::object selected_path, py::object z, py::object d, py::object s,
                                 py::object log, py::object debug) {
    static Lifelong<DocumentRules> standalone;
    return validate_operation_zone(standalone.get(), selected_path, py::str(""), default_result,
                                   request_id, selected_path, z, d, s, log, debug);
}

py::list validate_operation_zone(const DocumentRules &rules, py::handle operation,
                                 py::handle variant, py::object default_result,
                                 py::object request_id, py::object selected_path, py::object z,
                                 py::object d, py::object s, py::object log, py::object debug) {
    ZoneCheck c{.default_result = default_result,
                .request_id = request_id,
                .selected_path = selected_path,
                .z = z,
                .d = d,
                .s = s,
                .log = log,
                .debug = debug,
                .rules = rules,
                .operation = py::reinterpret_borrow<py::object>(operation),
                .variant = py::reinterpret_borrow<py::object>(variant)};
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

std::optional<Py_ssize_t> first_failing_value(const DocumentRules &rules, py::handle schema,
                                              py::handle values) {
    // The values as the items of one array, so that the long-array shortcut and the validator's
    // own walk judge them at once.
    py::dict items("type"_a = "array", "items"_a = schema);
    py::dict s("type"_a = "object", "properties"_a = py::dict("values"_a = items));
    py::object none = py::none();
    ZoneCheck c{.default_result = none,
                .request_id = none,
                .selected_path = none,
                .z = none,
                .d = py::dict("values"_a = values),
                .s = s,
                .log = none,
                .debug = none,
                .rules = rules,
                .operation = none,
                .variant = none};
    std::optional<ArrayShortcut> shortcut;
    py::object exception = caught([&] {
        shortcut.emplace(c.d, c.s);
        run_validator(c, true, *shortcut);
    });
    if (!exception)
        return -1;
    if (!is_validation_error(exception))
        return std::nullopt;
    shortcut->restore_index(exception);
    std::optional<Py_ssize_t> place;
    silently([&] {
        py::list path(exception.attr("path"));
        if (path.size() >= 2 && PyLong_Check(path[1].ptr()))
            place = path[1].cast<Py_ssize_t>();
    });
    return place;
}

// The validator fills its store of meta-schemas and vocabularies on first use, without a lock,
// and imports more of itself on the way: one validation of each version at import, before any
// handler thread or analysis child exists, leaves nothing to be filled or imported later.
void prepare_validation() {
    prepare_inspection_time_cap();
    DocumentRules rules[2];
    rules[1].openapi30 = true;
    for (const DocumentRules &r : rules) {
        py::dict schema;
        schema["type"] = "object";
        schema["properties"] =
            py::dict("n"_a = py::dict("type"_a = "integer", "format"_a = "int32"));
        py::object none = py::none();
        ZoneCheck c{.default_result = none,
                    .request_id = none,
                    .selected_path = none,
                    .z = py::str("body"),
                    .d = py::dict("n"_a = "x"),
                    .s = schema,
                    .log = none,
                    .debug = none,
                    .rules = r,
                    .operation = none,
                    .variant = none};
        silently([&] { run_validator(c, false, ArrayShortcut(c.d, c.s)); });
    }
}

} // namespace vexa
