#include "openapi/schema_compiler.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "openapi/compiled_trees.hpp"
#include "openapi/ref_resolution.hpp"

namespace vexa {

namespace {

constexpr const char *msg_document_failed =
    "An error occurred while extracting data from OpenAPI schema ({}): {}";
constexpr const char *msg_request_body_failed =
    "An error occurred while processing OpenAPI schema (requestBody): {} ({})";
constexpr const char *msg_parameters_failed =
    "An error occurred while processing OpenAPI schema (parameters): {} ({})";
constexpr const char *msg_parameter_schema_failed =
    "An error occurred while processing OpenAPI schema (parameter: {}): {} ({})";

// Zones of an operation entry, in the order they are kept.
constexpr std::array<const char *, 5> operation_zones = {"uri", "args", "body", "cookie", "header"};

// Where a parameter goes, by its "in"; parameters of any other location are ignored.
constexpr std::array<std::pair<const char *, const char *>, 4> parameter_zones = {
    {{"path", "uri"}, {"query", "args"}, {"cookie", "cookie"}, {"header", "header"}}};

// The members of a path item that are operations, for sharing the path item's parameters.
constexpr std::array<std::string_view, 8> http_methods = {"get",     "put",  "post",  "delete",
                                                          "options", "head", "patch", "trace"};

void log_error(py::handle log, py::handle message) {
    log_event(log, "error", "openapi", message);
}

// Deepest nesting of mappings and lists that a compiled operation may have. Resolved references
// are inlined, so a long chain of component schemas nests as deep as the chain; the compiled
// table is handed to the manager process and copied from it by pickling, which fails past the
// interpreter's recursion limit. Real request schemas stay far below this.
constexpr int max_compiled_depth = 200;
// Levels written out when a document is too deep for its own text form in a message.
constexpr int shown_depth = 100;

// The text form of a mapping or list as str() writes it, levels past `levels` written "{...}"
// or "[...]" (the interpreter's own mark for a value it does not write out). Pieces stay the
// interpreter's texts, so keys and values with any code point are written as repr() has them.
void write_bounded(py::handle value, int levels, py::list &pieces) {
    bool mapping = PyDict_Check(value.ptr()), list = PyList_Check(value.ptr());
    if (!mapping && !list) {
        pieces.append(py::repr(value));
        return;
    }
    if (levels == 0) {
        pieces.append(py::str(mapping ? "{...}" : "[...]"));
        return;
    }
    pieces.append(py::str(mapping ? "{" : "["));
    const char *separator = "";
    if (mapping) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
            pieces.append(py::str(separator));
            pieces.append(py::repr(key));
            pieces.append(py::str(": "));
            write_bounded(item, levels - 1, pieces);
            separator = ", ";
        }
    } else {
        for (py::handle item : value) {
            pieces.append(py::str(separator));
            write_bounded(item, levels - 1, pieces);
            separator = ", ";
        }
    }
    pieces.append(py::str(mapping ? "}" : "]"));
}

// A value as a message shows it: its str(), or, for a document nested too deep for str(), the
// same text with the deepest levels left out, so that the message is still logged.
py::object shown(py::handle value) {
    py::object text;
    if (!guarded([&] { text = py::str(value); }))
        return text;
    py::list pieces;
    write_bounded(value, shown_depth, pieces);
    return py::str("").attr("join")(pieces);
}

py::dict parameter_zone() {
    py::dict zone;
    zone["properties"] = py::dict();
    zone["required"] = py::list();
    return zone;
}

py::dict fresh_operation_entry() {
    py::dict entry;
    entry["uri"] = parameter_zone();
    entry["args"] = parameter_zone();
    entry["body"] = py::dict();
    entry["cookie"] = parameter_zone();
    entry["header"] = parameter_zone();
    return entry;
}

// A schema's own "$ref" (local ones only) is replaced by its target, its members beside the
// reference kept where the target has none of its own; failing that, a "$ref" directly in its
// "items" is replaced the same way. Nothing deeper is looked at.
py::object with_references_resolved(py::handle document, py::object schema, py::handle log,
                                    ResolutionSession &session) {
    if (has_member(schema, "$ref") && starts_with(member(schema, "$ref"), "#")) {
        py::object target = resolve_reference(document, member(schema, "$ref"), log, session);
        remove_member(schema, "$ref");
        return merge_mappings(schema, target);
    }
    if (has_member(schema, "items") && has_member(member(schema, "items"), "$ref")) {
        py::object items = member(schema, "items");
        py::object target = resolve_reference(document, member(items, "$ref"), log, session);
        remove_member(items, "$ref");
        set_member(schema, "items", merge_mappings(items, target));
    }
    return schema;
}

// A property marked readOnly is sent by the server only: "required" binds it in responses, never
// in a request. Every object schema reachable from the body schema loses such names from its
// "required" (a new list: the schema may be shared with other operations). Shared and cyclic
// schemas are visited once; the walk keeps its own stack, whatever the nesting.
void drop_read_only_required(py::handle schema) {
    std::vector<py::handle> pending{schema};
    std::unordered_set<PyObject *> visited;
    while (!pending.empty()) {
        py::handle node = pending.back();
        pending.pop_back();
        let_others_run();
        if (PyList_Check(node.ptr())) {
            for (py::handle item : node)
                pending.push_back(item);
            continue;
        }
        if (!PyDict_Check(node.ptr()) || !visited.insert(node.ptr()).second)
            continue;
        py::handle properties = borrowed_member<"properties">(node);
        py::handle required = borrowed_member<"required">(node);
        if (properties && PyDict_Check(properties.ptr()) && required &&
            PyList_Check(required.ptr())) {
            py::list kept;
            for (py::handle name : required) {
                py::object property = member_or_none(properties, name);
                py::handle read_only = borrowed_member<"readOnly">(property);
                if (!(read_only && truthy(read_only)))
                    kept.append(name);
            }
            if (kept.size() != static_cast<size_t>(PyList_GET_SIZE(required.ptr())))
                set_member(node, "required", kept);
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &key, &value))
            pending.push_back(value);
    }
}

// A request body given as a local reference (to #/components/requestBodies/...) is its target;
// one that cannot be resolved is an empty mapping, logged once here, and leaves no body zone.
py::object request_body(py::handle document, py::handle operation, py::handle log,
                        ResolutionSession &session) {
    py::object body = member(operation, "requestBody");
    py::handle ref = borrowed_member<"$ref">(body);
    if (ref && PyUnicode_Check(ref.ptr()) && starts_with(ref, "#"))
        return resolve_reference(document, ref, log, session);
    return body;
}

void compile_request_body(py::handle document, py::handle operation, py::dict &entry,
                          py::handle log, ResolutionSession &session) {
    py::object body = py::none();
    auto failure = guarded([&] {
        body = request_body(document, operation, log, session);
        discard_member(body, "description");
        if (has_member(body, "content")) {
            py::object content = member(body, "content");
            for (py::handle media_type : content) {
                py::object media = member(content, media_type);
                if (PyDict_Check(media.ptr()) && has_member(media, "schema")) {
                    set_member(
                        media, "schema",
                        with_references_resolved(document, member(media, "schema"), log, session));
                    drop_read_only_required(member(media, "schema"));
                }
            }
        }
        entry["body"] = body;
    });
    if (failure)
        log_error(log, format(msg_request_body_failed, *failure, shown(body)));
}

const char *zone_of_location(py::handle location) {
    for (auto [in, zone] : parameter_zones)
        if (py_equal(location, in))
            return zone;
    return nullptr;
}

// How a parameter is written ("style", "explode"), kept in its zone only when the document says
// so: the zone's readers know each zone's default style (form_values.cpp). Every zone records it
// alike, so that a reader of any zone finds it in one place.
void record_encoding(py::handle zone, py::handle parameter) {
    py::dict written;
    for (const char *key : {"style", "explode"})
        if (has_member(parameter, key))
            written[key] = member(parameter, key);
    if (written.empty())
        return;
    if (!has_member(zone, "encoding"))
        set_member(zone, "encoding", py::dict());
    set_member(member(zone, "encoding"), member(parameter, "name"), written);
}

void compile_parameter(py::handle document, py::handle parameter, py::handle parameters,
                       py::dict &entry, py::handle log, ResolutionSession &session) {
    if (!(has_member(parameter, "in") && has_member(parameter, "name") &&
          has_member(parameter, "schema")))
        return;
    const char *zone_name = zone_of_location(member(parameter, "in"));
    if (!zone_name)
        return;
    remove_member(parameter, "in");
    discard_member(parameter, "description");

    py::object zone = entry[zone_name];
    record_encoding(zone, parameter);
    if (has_member(parameter, "required") && truthy(member(parameter, "required")))
        zone["required"].cast<py::list>().append(member(parameter, "name"));

    py::object contribution = py::dict();
    auto failure = guarded([&] {
        py::object schema =
            with_references_resolved(document, member(parameter, "schema"), log, session);
        py::dict one;
        set_member(one, member(parameter, "name"), schema);
        contribution = one;
    });
    if (failure)
        log_error(log, format(msg_parameter_schema_failed, shown(parameter), *failure,
                              shown(parameters)));
    zone["properties"] = merge_mappings(zone["properties"], contribution);
}

void compile_parameters(py::handle document, py::handle operation, py::dict &entry, py::handle log,
                        ResolutionSession &session) {
    py::object parameters = py::none();
    auto failure = guarded([&] {
        parameters = member(operation, "parameters");
        for (py::handle parameter : parameters)
            compile_parameter(document, parameter, parameters, entry, log, session);
    });
    if (failure)
        log_error(log, format(msg_parameters_failed, *failure, shown(parameters)));
}

void prune(py::dict &entry) {
    for (const char *zone_name : operation_zones) {
        py::object zone = entry[zone_name];
        bool empty = std::string_view(zone_name) == "body"
                         ? !truthy(zone)
                         : !truthy(zone["required"]) && !truthy(zone["properties"]);
        if (empty)
            remove_member(entry, zone_name);
    }
}

// Path-level parameters (typically the {id} of /items/{id}) hold for every operation of the
// path item; an operation's own parameter of the same name and location overrides one of them.
// Each operation gets its own copies, because compiling a parameter changes it.
py::object path_parameters(py::handle path_item) {
    py::handle shared = borrowed_member<"parameters">(path_item);
    if (!shared || !PyList_Check(shared.ptr()) || PyList_GET_SIZE(shared.ptr()) == 0)
        return py::none();
    return py::reinterpret_borrow<py::object>(shared);
}

bool is_operation(py::handle name, py::handle value) {
    if (!PyUnicode_Check(name.ptr()) || !PyDict_Check(value.ptr()))
        return false;
    py::object lower = name.attr("lower")();
    for (auto method : http_methods)
        if (py_equal(lower, py::str(method.data(), method.size())))
            return true;
    return false;
}

bool same_parameter(py::handle a, py::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr()))
        return false;
    for (py::handle key : {interned<"name">(), interned<"in">()}) {
        py::handle x = borrowed_member(a, key), y = borrowed_member(b, key);
        if (!x || !y || !py_equal(x, y))
            return false;
    }
    return true;
}

bool overridden(py::handle shared_parameter, py::handle own) {
    for (py::handle parameter : own)
        if (same_parameter(shared_parameter, parameter))
            return true;
    return false;
}

// A parameter written as a local reference stands for its target, copied: compiling a parameter
// changes it, and one component parameter serves many operations. A target that cannot be
// reached is an empty mapping (logged by the resolution), which compiles to nothing.
py::object resolved_parameter(py::handle document, py::handle parameter, py::handle log,
                              ResolutionSession &session) {
    py::handle ref = borrowed_member<"$ref">(parameter);
    if (!ref || !PyUnicode_Check(ref.ptr()) || !starts_with(ref, "#"))
        return py::reinterpret_borrow<py::object>(parameter);
    py::object target = resolve_reference(document, ref, log, session);
    return py::module_::import("copy").attr("deepcopy")(target);
}

py::list resolved_parameters(py::handle document, py::handle parameters, py::handle log,
                             ResolutionSession &session) {
    py::list resolved;
    for (py::handle parameter : parameters)
        resolved.append(resolved_parameter(document, parameter, log, session));
    return resolved;
}

// An operation's parameters: the path item's own that it does not override, then its own, every
// reference resolved.
void gather_parameters(py::handle document, py::handle shared, py::handle name,
                       py::handle operation, py::handle log, ResolutionSession &session) {
    if (!is_operation(name, operation))
        return;
    py::handle own_parameters = borrowed_member<"parameters">(operation);
    if ((own_parameters && !PyList_Check(own_parameters.ptr())) ||
        (!own_parameters && shared.is_none()))
        return;
    py::list own =
        own_parameters ? resolved_parameters(document, own_parameters, log, session) : py::list();
    py::list merged;
    if (!shared.is_none()) {
        py::object deepcopy = py::module_::import("copy").attr("deepcopy");
        for (py::handle parameter : resolved_parameters(document, shared, log, session))
            if (!overridden(parameter, own))
                merged.append(deepcopy(parameter));
    }
    for (py::handle parameter : own)
        merged.append(parameter);
    set_member(operation, "parameters", merged);
}

// An operation too deep to be handed on fails the document here, before it is recorded.
void record(py::dict &compiled, py::handle path, py::handle method, py::dict &entry) {
    if (TreeGauge(max_compiled_depth, TreeGauge::any_number).exceeded(entry))
        raise_error(PyExc_RecursionError,
                    py::str("maximum nesting depth exceeded in the compiled schema"));
    if (!has_member(compiled, path))
        set_member(compiled, path, py::dict());
    set_member(member(compiled, path), method.attr("upper")(), entry);
}

// An operation of an HTTP method is recorded even with nothing to check, so that the method check
// knows every method that the document allows.
void compile_operation(py::handle document, py::handle path, py::handle method,
                       py::handle operation, py::dict &compiled, py::handle log,
                       ResolutionSession &session) {
    py::dict entry = fresh_operation_entry();
    if (has_member(operation, "requestBody"))
        compile_request_body(document, operation, entry, log, session);
    if (has_member(operation, "parameters"))
        compile_parameters(document, operation, entry, log, session);
    prune(entry);
    if (!entry.empty() || is_operation(method, operation))
        record(compiled, path, method, entry);
}

// The path part of one servers URL, its variables at their default values: "" when it has none.
py::object server_prefix(py::handle server) {
    py::object url = member(server, "url");
    if (has_member(server, "variables")) {
        py::object variables = member(server, "variables");
        for (py::handle name : variables)
            url = url.attr("replace")(format("{{{}}}", name),
                                      py::str(member(member(variables, name), "default")));
    }
    py::object path =
        py::module_::import("urllib.parse").attr("urlsplit")(url).attr("path").attr("rstrip")("/");
    if (truthy(path) && !starts_with(path, "/"))
        path = py::str("/") + path;
    return path;
}

// A servers entry that cannot be read adds no prefix; it is no reason to lose the document.
void record_server_prefixes(py::handle document, py::dict &compiled) {
    py::list prefixes;
    silently([&] {
        for (py::handle server : member(document, "servers"))
            silently([&] {
                py::object prefix = server_prefix(server);
                if (truthy(prefix) && !has_member(prefixes, prefix))
                    prefixes.append(prefix);
            });
    });
    if (truthy(prefixes) && !has_member(compiled, server_prefixes_key))
        set_member(compiled, server_prefixes_key, prefixes);
}

// Every member of a path item is taken for an operation, whatever its name: one that is not an
// HTTP method and holds neither a request body nor parameters simply yields no entry.
void compile_paths(py::handle document, py::dict &compiled, py::handle log,
                   ResolutionSession &session) {
    py::object paths = member(document, "paths");
    for (py::handle path : paths) {
        py::object path_item = member(paths, path);
        py::object shared = path_parameters(path_item);
        for (py::handle method : path_item) {
            let_others_run();
            py::object operation = member(path_item, method);
            gather_parameters(document, shared, method, operation, log, session);
            compile_operation(document, path, method, operation, compiled, log, session);
        }
    }
}

// The request schemas of every compiled operation: each media type's schema and each
// parameter's.
py::list request_schemas(const py::dict &compiled) {
    py::list schemas;
    for (auto path : compiled) {
        for (auto operation : py::reinterpret_borrow<py::dict>(path.second)) {
            for (auto zone : py::reinterpret_borrow<py::dict>(operation.second)) {
                if (py_equal(zone.first, "body")) {
                    py::object content = member_or_none(zone.second, "content");
                    if (PyDict_Check(content.ptr()))
                        for (auto media : py::reinterpret_borrow<py::dict>(content))
                            if (PyDict_Check(media.second.ptr()) &&
                                has_member(media.second, "schema"))
                                schemas.append(member(media.second, "schema"));
                    continue;
                }
                py::object properties = member_or_none(zone.second, "properties");
                if (PyDict_Check(properties.ptr()))
                    for (auto property : py::reinterpret_borrow<py::dict>(properties))
                        schemas.append(property.second);
            }
        }
    }
    return schemas;
}

// An OpenAPI 3.0 document is validated by 3.0's rules; any other by 3.1's.
const char *document_version(py::handle document) {
    py::object version = member_or_none(document, "openapi");
    return PyUnicode_Check(version.ptr()) && starts_with(version, "3.0") ? "3.0" : "3.1";
}

// The id names what was compiled, not when: the bundle is compiled again with every supervision
// pass, and what each process learnt about an unchanged document (its schemas found sound, its
// references looked up) stays valid. A compiled form that cannot be pickled gets a name of its own.
py::object compilation_id(const py::dict &compiled, const py::dict &described) {
    py::object id = py::module_::import("uuid").attr("uuid4")().attr("hex");
    silently([&] {
        py::object written =
            py::module_::import("pickle").attr("dumps")(py::make_tuple(compiled, described), 4);
        id = py::module_::import("hashlib").attr("sha256")(written).attr("hexdigest")();
    });
    return id;
}

// Whether any mapping within `values` has a member "nullable", data and documentation left in
// the compiled form included. The walk keeps its own stack (a compiled document can nest deeper
// than C++ recursion should go) and visits an object once (resolved references share their
// targets).
bool holds_nullable(std::initializer_list<py::handle> values) {
    std::vector<PyObject *> pending;
    for (py::handle value : values)
        pending.push_back(value.ptr());
    std::unordered_set<PyObject *> visited;
    while (!pending.empty()) {
        PyObject *node = pending.back();
        pending.pop_back();
        if (!visited.insert(node).second)
            continue;
        let_others_run();
        if (PyDict_Check(node)) {
            if (borrowed_member<"nullable">(node))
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

// What the validation of the compiled operations needs from the document: its version, the
// targets of the references left in their schemas (those of allOf, oneOf, anyOf, not, nested
// items, additionalProperties, and of recursive schemas), and whether any of it says "nullable",
// read once here for every request.
void record_document(py::handle document, py::dict &compiled, py::handle log) {
    if (compiled.empty())
        return;
    py::dict targets = reference_targets(document, request_schemas(compiled), log);
    drop_read_only_required(targets);
    if (TreeGauge(max_compiled_depth, TreeGauge::any_number).exceeded(targets))
        raise_error(PyExc_RecursionError,
                    py::str("maximum nesting depth exceeded in the referenced schemas"));
    py::dict described;
    described["version"] = document_version(document);
    if (!targets.empty())
        described["references"] = targets;
    described["nullable"] = py::bool_(holds_nullable({compiled, targets}));
    described["id"] = compilation_id(compiled, described);
    compiled[document_key] = described;
}

} // namespace

py::dict openapi_schema_processing(py::object schema, py::object log) {
    py::dict compiled;
    auto failure = guarded([&] {
        ResolutionSession session;
        compile_paths(schema, compiled, log, session);
        record_document(schema, compiled, log);
        record_server_prefixes(schema, compiled);
    });
    if (failure)
        log_error(log, format(msg_document_failed, shown(schema), *failure));
    return compiled;
}

} // namespace vexa
