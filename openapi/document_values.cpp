/*
 * Merges two dicts into a new one, checking both types before the C calls that need dicts.
 */
#include "openapi/document_values.hpp"

#include "core/py_boundary.hpp"

namespace vexa::openapi {

namespace {

void require_mapping(py::handle value) {
    if (!PyDict_Check(value.ptr()))
        throw py::type_error(
            format("'{}' object is not a mapping", py::type::of(value).attr("__name__"))
                .cast<std::string>());
}

} // namespace

py::dict merge_mappings(py::handle a, py::handle b) {
    require_mapping(a);
    require_mapping(b);
    // The copy is shallow: a and b keep their members, but nested values are shared. {x: 1, y: 2}
    // with {y: 3} gives {x: 1, y: 3}.
    auto merged = py::reinterpret_steal<py::dict>(PyDict_Copy(a.ptr()));
    if (!merged || PyDict_Update(merged.ptr(), b.ptr()) < 0)
        throw py::error_already_set();
    return merged;
}

} // namespace vexa::openapi
