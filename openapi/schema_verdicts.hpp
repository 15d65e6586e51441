// This process's verdicts on the zone schemas of compiled documents: whether each was found
// sound against the meta-schema, what is left of a broken parameter zone, and the verdicts
// handed to processes that did not prepare the document.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/py_boundary.hpp"
#include "openapi/document_rules.hpp"
#include "openapi/zone_check.hpp"

namespace vexa {

// Whether this process found a compiled document's zone schema sound, by document, operation,
// zone and variant. Checking a schema against the meta-schema costs far more than validating a
// request with it, and a compiled schema never changes: one check per process is enough, and a
// broken schema is reported once instead of with every request. Only read and written with the
// interpreter lock held; forked children inherit what is known. A new compilation has a new id,
// so entries of documents no longer published are dropped when the record grows past its bound.
constexpr size_t max_checked_schemas = 100000;

// A zone schema's verdict. A parameter zone whose schema is broken in some parameters keeps
// the others: `mended` is the zone's schema without the broken ones, made the first time a
// request meets it (`mended_known`), and nothing when the zone cannot be mended so. It is made
// from the zone as the request hands it over (a header zone without the headers that have no
// say), the form the preparation checks too.
struct SchemaVerdict {
    bool sound = true;
    bool mended_known = false;
    py::object mended;
};

std::unordered_map<std::string, SchemaVerdict> &checked_schemas();
std::string checked_key(const ZoneCheck &c);

// The zone's schema as the meta-schema checks it.
py::object checkable(const ZoneCheck &c);

// The schema's check against the meta-schema, remembered under `key`: the failure, or nothing.
// `schema` is the zone's schema as checkable gives it, when the caller has it made already.
py::object check_once(const ZoneCheck &c, const std::string &key, py::object schema = py::object());

// The zone schema that a request is validated against when the zone's schema is known broken:
// the mended one (a copy), or nothing.
py::object usable_schema(const ZoneCheck &c, const std::string &key, SchemaVerdict verdict);

std::unordered_map<std::string, py::dict> &prepared_verdicts();
std::unordered_map<std::string, bool> &sound_contents();
std::string verdict_key(const ZoneCheck &c);

// The member of a compiled document's description that may carry the verdicts of its zone
// checks (operation, zone and variant, joined by line breaks -> sound), for a process that did
// not prepare the document itself.
constexpr const char *verdicts_key = "verdicts";

// The verdicts handed down with a compiled document (`rules` are its own) that this process did
// not prepare itself, taken into this process's record.
void adopt_verdicts(const DocumentRules &rules, py::handle compiled);

// The verdicts this process prepared for the document, or nothing.
py::object document_verdicts(const DocumentRules &rules);

} // namespace vexa
