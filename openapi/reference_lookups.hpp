// The look-ups of a compiled document's references, shared by every validation of the document
// in this process, and the time cap that every followed reference checks.
#pragma once

#include <chrono>
#include <optional>

#include "core/py_boundary.hpp"
#include "openapi/document_rules.hpp"

namespace vexa {

// The document's shared look-up (reference text to target), made the first time it is asked
// for: given to each validation's resolver as its cache.
py::object shared_lookup(const DocumentRules &rules, py::handle cls);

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

// The error type raised past the cap, made at import.
void prepare_inspection_time_cap();

} // namespace vexa
