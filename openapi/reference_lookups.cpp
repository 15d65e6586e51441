#include "openapi/reference_lookups.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "openapi/validator_classes.hpp"

namespace vexa {

namespace {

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

std::unordered_map<std::string, py::object> &document_lookups() {
    static Lifelong<std::unordered_map<std::string, py::object>> lookups;
    return lookups.get();
}

} // namespace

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
        // A resolution is a (url, target) pair, never None.
        py::object known = member_or_none(resolved, url);
        if (!known.is_none())
            return known;
        py::object target = prototype.attr("resolve_from_url")(url);
        set_member(resolved, url, target);
        return target;
    });
    if (document_lookups().size() >= max_document_lookups)
        document_lookups().clear();
    document_lookups()[rules.document_id] = lookup;
    return lookup;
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

void prepare_inspection_time_cap() {
    if (!inspection_time_up)
        inspection_time_up =
            checked(PyErr_NewException("vexa_core.InspectionTimeUp", PyExc_BaseException, nullptr))
                .release()
                .ptr();
}

} // namespace vexa
