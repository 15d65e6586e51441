#include "openapi/document_faults.hpp"

#include <unordered_set>

#include "core/kept_objects.hpp"

namespace vexa {

namespace {

// Only read and written with the interpreter lock held; forked children inherit what is known. A
// new compilation has a new id, so the record is emptied when it grows past its bound.
constexpr size_t max_faults = 10000;

std::unordered_set<std::string> &met_faults() {
    static Lifelong<std::unordered_set<std::string>> met;
    return met.get();
}

} // namespace

bool first_meeting(const std::string &document_id, std::initializer_list<py::handle> where) {
    if (document_id.empty())
        return true;
    std::string key = document_id;
    // A place that cannot be written as UTF-8 (a lone surrogate) is reported each time.
    if (caught([&] {
            for (py::handle part : where) {
                key += '\n';
                key += py::str(part).cast<std::string>();
            }
        }))
        return true;
    if (met_faults().size() >= max_faults)
        met_faults().clear();
    return met_faults().insert(key).second;
}

} // namespace vexa
