#include "openapi/schema_verdicts.hpp"

#include <string>
#include <unordered_map>

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/validator_classes.hpp"

namespace vexa {

namespace {

// A zone schema's "required" set to `names`; no names, no list (the 3.0 meta-schema rejects an
// empty one).
void write_required(py::handle schema, const py::list &names) {
    if (names.empty())
        remove_member(schema, "required");
    else
        schema["required"] = names;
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
    py::object properties = member_or_none(schema, "properties");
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
    py::object required = member_or_none(schema, "required");
    if (PyList_Check(required.ptr())) {
        py::list rest;
        for (py::handle name : required)
            if (!has_member(dropped, name))
                rest.append(name);
        write_required(schema, rest);
    }
    if (caught([&] { check_schema(cls, schema); }))
        return py::none();
    return schema;
}

} // namespace

std::unordered_map<std::string, SchemaVerdict> &checked_schemas() {
    static Lifelong<std::unordered_map<std::string, SchemaVerdict>> checked;
    return checked.get();
}

std::string checked_key(const ZoneCheck &c) {
    std::string key = c.rules.document_id;
    for (py::handle part : {c.operation, c.z, c.variant}) {
        key += '\n';
        key += py::str(part).cast<std::string>();
    }
    return key;
}

// A parameter zone's schema is ours, not the document's: its "required" lists a name once for
// each parameter that requires it, and may be empty, which the 3.0 meta-schema rejects. It is
// checked as the schema it means: each name once, no empty list. The zone itself keeps its list
// as compiled: a request missing a required parameter is answered with the list as written.
py::object checkable(const ZoneCheck &c) {
    py::handle required = borrowed_member<"required">(c.s);
    if (py_equal(c.z, "body") || !required || !PyList_Check(required.ptr()))
        return c.s;
    py::dict schema = c.s.attr("copy")();
    py::list names;
    for (py::handle name : required)
        if (!has_member(names, name))
            names.append(name);
    write_required(schema, names);
    return schema;
}

py::object check_once(const ZoneCheck &c, const std::string &key, py::object schema) {
    py::object broken = caught([&] {
        if (!schema)
            schema = checkable(c);
        check_schema(validator_class(c), schema);
    });
    if (checked_schemas().size() >= max_checked_schemas)
        checked_schemas().clear();
    SchemaVerdict verdict;
    verdict.sound = !broken;
    checked_schemas()[key] = verdict;
    return broken;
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
    static Lifelong<std::unordered_map<std::string, py::dict>> verdicts;
    return verdicts.get();
}

// Whether a zone schema was found sound, by the version whose meta-schema checked it and the
// schema's JSON text. Bounded like the record of checked schemas.
std::unordered_map<std::string, bool> &sound_contents() {
    static Lifelong<std::unordered_map<std::string, bool>> contents;
    return contents.get();
}

std::string verdict_key(const ZoneCheck &c) {
    return checked_key(c).substr(c.rules.document_id.size() + 1);
}

void adopt_verdicts(const DocumentRules &rules, py::handle compiled) {
    const std::string &id = rules.document_id;
    if (id.empty())
        return;
    py::object verdicts =
        member_or_none(member_or_none(compiled, py::str(document_key)), py::str(verdicts_key));
    if (!PyDict_Check(verdicts.ptr()))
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

py::object document_verdicts(const DocumentRules &rules) {
    auto found = prepared_verdicts().find(rules.document_id);
    if (rules.document_id.empty() || found == prepared_verdicts().end())
        return py::object();
    return found->second;
}

} // namespace vexa
