#include "openapi/schema_selection.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "core/scoped.hpp"
#include "core/vhost_patterns.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/schema_verdicts.hpp"

namespace vexa {

namespace {

constexpr const char *msg_not_found =
    "The relevant OpenAPI schema for {} is not found while processing request {}: ";
constexpr const char *msg_selection_failed =
    "An error occurred while selecting OpenAPI schema for {} while processing request {}: {}";

// Host names come from requests, and only the next publication empties the cache: past this
// many entries a new host is still served its schema but no longer remembered, so that a flood
// of made-up names under a wildcard pattern cannot grow the cache (and every copy of it) without
// end.
constexpr Py_ssize_t max_cached_hosts = 1024;

// Exact and dotted patterns end the walk at the first fit; "*" is only kept in case nothing
// more specific fits (in the walking order only other "*" entries can follow it).
py::object fitting_pattern(py::handle schemas, py::handle vhost, py::handle log) {
    py::object normalize = core_attr("idna_vhost_list_normalization");
    py::object table_names = checked(PySequence_List(schemas.ptr()));
    py::object names = core_attr("vhosts_list_processing")(table_names, log);
    py::object selected = py::str("");
    for (py::handle name : names) {
        py::object s = normalize(name, log);
        if (pattern_fits(s, vhost))
            return s;
        if (py_equal(s, "*"))
            selected = s;
    }
    return selected;
}

// The walked names are stripped and in IDNA form; the table is keyed by the names as written.
// ASCII names are their own IDNA form, so only non-ASCII names need encoding again. When two
// names share one form, the first in table order wins.
py::object table_name(py::handle schemas, py::handle pattern, py::handle log) {
    for (py::handle name : schemas)
        if (py_equal(name, pattern))
            return py::reinterpret_borrow<py::object>(name);
    for (py::handle name : schemas)
        if (PyUnicode_Check(name.ptr()) && py_equal(name.attr("strip")(), pattern))
            return py::reinterpret_borrow<py::object>(name);
    py::object normalize = core_attr("idna_vhost_list_normalization");
    for (py::handle name : schemas)
        if (PyUnicode_Check(name.ptr()) && !truthy(name.attr("isascii")()) &&
            py_equal(normalize(name.attr("strip")(), log), pattern))
            return py::reinterpret_borrow<py::object>(name);
    raise_error(PyExc_KeyError, pattern);
}

// The cache maps a host name to the name of the table entry selected for it, not to a copy of
// the compiled schema: every inspection reads the whole cache from the manager process, and
// with schemas in it that read grew with each host name remembered.
void remember(py::handle vhost, py::handle name) {
    Held held(core_attr("openapi_schemas_lock"));
    py::object ns = core_attr("ns");
    py::object cache = ns.attr("openapi_schemas");
    if (PyObject_Length(cache.ptr()) < max_cached_hosts || has_member(cache, vhost)) {
        set_member(cache, vhost, name);
        ns.attr("openapi_schemas") = cache;
    }
}

// The compiled schema with the verdicts this process holds for it, in copies of the two
// mappings that change: the table's own objects stay as published.
py::object with_verdicts(py::handle compiled) {
    py::object verdicts = document_verdicts(document_rules(compiled));
    if (!verdicts)
        return py::reinterpret_borrow<py::object>(compiled);
    py::dict copy = compiled.attr("copy")();
    py::dict document = member(copy, document_key).attr("copy")();
    document[verdicts_key] = verdicts;
    copy[document_key] = document;
    return copy;
}

} // namespace

py::dict table_for_host(py::handle schemas, py::handle vhost, py::handle request_id,
                        py::handle log) {
    py::dict part;
    if (!PyDict_Check(schemas.ptr()) || !truthy(schemas))
        return part;
    py::object cache = core_attr("ns").attr("openapi_schemas");
    py::object name;
    if (has_member(cache, vhost)) {
        name = member(cache, vhost);
        if (!truthy(member_or_none(schemas, name)))
            name = py::object();
    }
    if (!name) {
        py::object schema = openapi_schema_selection(py::reinterpret_borrow<py::object>(schemas),
                                                     py::reinterpret_borrow<py::object>(vhost),
                                                     py::reinterpret_borrow<py::object>(request_id),
                                                     py::reinterpret_borrow<py::object>(log));
        if (!truthy(schema))
            return part;
        for (auto entry : py::reinterpret_borrow<py::dict>(schemas))
            if (entry.second.is(schema)) {
                name = py::reinterpret_borrow<py::object>(entry.first);
                break;
            }
        if (!name)
            return part;
    }
    part[name] = with_verdicts(member(schemas, name));
    return part;
}

py::object openapi_schema_selection(py::object schemas, py::object vhost, py::object request_id,
                                    py::object log) {
    py::object schema = py::dict();
    auto failure = guarded([&] {
        py::object pattern = fitting_pattern(schemas, vhost, log);
        if (!truthy(pattern)) {
            log_event(log, "warn", "openapi", msg_not_found, quoted(vhost), quoted(request_id));
            return;
        }
        py::object name = table_name(schemas, pattern, log);
        schema = member(schemas, name);
        remember(vhost, name);
    });
    if (failure)
        log_event(log, "error", "openapi", msg_selection_failed, quoted(vhost), quoted(request_id),
                  quoted(*failure));
    return schema;
}

} // namespace vexa
