// Whether the values of one request zone conform to the zone's schema: a few pre-checks and
// conversions of our own, then the OpenAPI JSON-Schema validator of the document's version.
// Fail-open: an error inside the check is logged and never becomes a finding.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/py_boundary.hpp"

namespace vexa {

// What the compiled form of a document tells the validation of its zones.
struct DocumentRules {
    // Schemas of an OpenAPI 3.0 document follow 3.0's rules (nullable, boolean exclusive bounds).
    bool openapi30 = false;
    // Some schema of the document says "nullable" (read in 3.1 documents too); unknown for a
    // schema of no compiled document.
    bool nullable = true;
    // The mapping that the references left in the zone schemas are resolved in; without it, the
    // zone schema itself.
    py::object references;
    // Names the compiled document in this process's record of schemas found sound; without it
    // every call checks its schema first.
    std::string document_id;
};

// The rules of a compiled schema, or the defaults for a mapping that does not carry them.
DocumentRules document_rules(py::handle compiled);

// [True] or [False, description]; never raises. Changes d and s in place (nullable values
// removed, literal values converted, a shortened "required").
py::list openapi_data_validation(py::object default_result, py::object request_id,
                                 py::object selected_path, py::object z, py::object d, py::object s,
                                 py::object log, py::object debug);

// The same for one zone of a compiled document's operation ("POST /pets"); `variant` tells apart
// the schemas of one zone (the body's media type).
py::list validate_operation_zone(const DocumentRules &rules, py::handle operation,
                                 py::handle variant, py::object default_result,
                                 py::object request_id, py::object selected_path, py::object z,
                                 py::object d, py::object s, py::object log, py::object debug);

// Makes ready, in this process and the children it forks later, what the validation of a
// compiled document's zones needs: each zone schema checked against the validator's meta-schema
// (a broken one reported here, once) and the document's references looked up. False when the
// deadline passed first (what was checked by then is kept). Raises on a compiled schema that
// cannot be walked.
bool prepare_document_validation(py::handle compiled, py::handle log,
                                 std::chrono::steady_clock::time_point deadline);

// The member of a compiled document's description that may carry the verdicts of its zone
// checks (operation, zone and variant, joined by line breaks -> sound), for a process that did
// not prepare the document itself.
constexpr const char *verdicts_key = "verdicts";

// The verdicts this process prepared for the document, or nothing.
py::object document_verdicts(const DocumentRules &rules);

// A time cap on the inspection running on this thread while the object lives: a validation that
// is still following references past it raises the interpreter error that
// is_inspection_time_up recognises. Caps nest; the innermost one counts.
class InspectionTimeCap {
  public:
    explicit InspectionTimeCap(double seconds);
    ~InspectionTimeCap();
    InspectionTimeCap(const InspectionTimeCap &) = delete;
    InspectionTimeCap &operator=(const InspectionTimeCap &) = delete;

  private:
    std::optional<std::chrono::steady_clock::time_point> outer_;
};

bool is_inspection_time_up(const py::error_already_set &e);

// The short description of a validator failure, or default_result when it has none.
py::object openapi_exception_handler(py::object default_result, py::object request_id,
                                     py::object exception, py::object log);

// The validators, format checkers and the validator's own tables, made ready at import, so that
// no thread or forked child builds, fills or imports them for the first time.
void prepare_validation();

} // namespace vexa
