#include "openapi/document_preparation.hpp"

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/py_boundary.hpp"
#include "openapi/document_paths.hpp"
#include "openapi/document_rules.hpp"
#include "openapi/header_parameters.hpp"
#include "openapi/reference_lookups.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/schema_verdicts.hpp"
#include "openapi/validation_errors.hpp"
#include "openapi/validator_classes.hpp"
#include "openapi/zone_check.hpp"

namespace vexa {

namespace {

// Members whose values are data (examples, defaults, enumerations, extensions), not schemas.
bool holds_data(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return true;
    py::str name = py::reinterpret_borrow<py::str>(key);
    return is_one_of(name, {"enum", "const", "example", "examples", "default"}) ||
           starts_with(name, "x-");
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
                    // As a request hands the zone over: the headers that have no say are no
                    // part of it (their schemas neither break it nor are reported).
                    py::object s = py_equal(zone.first, "header")
                                       ? without_ignored_headers(zone.second)
                                       : py::reinterpret_borrow<py::object>(zone.second);
                    visit(path.first, operation.first, zone.first, py::str(""), zone_schema(s));
                    continue;
                }
                py::object content = member_or_none(zone.second, "content");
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

} // namespace

// A member that cannot be read as written here leaves the defaults.
bool prepare_document_validation(py::handle compiled, py::handle log,
                                 std::chrono::steady_clock::time_point deadline) {
    DocumentRules rules = document_rules(compiled);
    if (rules.document_id.empty())
        return true;
    py::dict verdicts;
    // Each zone's schema as the meta-schema checks it is made once, for its content key and
    // its check.
    struct Pending {
        ZoneCheck c;
        std::string key, content;
        py::object checkable;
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
        py::object operation = operation_label(method, path);
        ZoneCheck c{.default_result = py::str(""),
                    .request_id = operation,
                    .selected_path = py::reinterpret_borrow<py::object>(path),
                    .z = py::reinterpret_borrow<py::object>(z),
                    .d = py::dict(),
                    .s = s,
                    .log = py::reinterpret_borrow<py::object>(log),
                    .debug = py::none(),
                    .rules = rules,
                    .operation = operation,
                    .variant = py::reinterpret_borrow<py::object>(variant)};
        std::string key = checked_key(c);
        auto known = checked_schemas().find(key);
        if (known != checked_schemas().end())
            return verdict(c, known->second.sound);
        // The same schema text is sound or not wherever it stands: zones written alike, in this
        // document or any other read before, are checked once.
        std::string content;
        py::object schema;
        silently([&] {
            schema = checkable(c);
            content = (rules.openapi30  ? "3.0\n"
                       : rules.nullable ? "3.1 nullable\n"
                                        : "3.1\n") +
                      dumps(schema).cast<std::string>();
        });
        auto alike = content.empty() ? sound_contents().end() : sound_contents().find(content);
        if (alike != sound_contents().end() && alike->second) {
            checked_schemas()[key] = SchemaVerdict();
            return verdict(c, true);
        }
        pending.push_back(Pending{c, key, content, schema});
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
            check_schema(validator_class(p.c),
                         first_sightings(p.checkable ? p.checkable : checkable(p.c), seen, added),
                         checker);
        });
        if (sound) {
            checked_schemas()[p.key] = SchemaVerdict();
        } else {
            for (PyObject *met : added)
                seen.erase(met);
            // The verdict as found: the report runs the interpreter, and with it other threads,
            // which may empty the record meanwhile.
            py::object broken = check_once(p.c, p.key, p.checkable);
            sound = !broken;
            if (broken)
                openapi_exception_handler(p.c.default_result, p.c.operation, broken, p.c.log);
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
    prepare_document_paths(compiled, rules);
    return true;
}

} // namespace vexa
