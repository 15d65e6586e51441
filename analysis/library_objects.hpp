// Reading the model library's fitted objects for the native kernels: which of its classes an
// object is, the library's version, integer attributes and the arrays read in place.
#pragma once

#include "core/py_boundary.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vexa {

// The version whose arithmetic the native kernels reproduce step by step: the one the models are
// made with and the tests run (pyproject.toml). Under any other version the library answers.
bool pinned_library();

// The class `name` of the module, if that module is already imported (nothing is imported here:
// the models were unpickled, so the library's modules are loaded whenever a model can be one of
// its objects); None otherwise, which no object is an instance of.
py::object loaded_class(const char *module, const char *name);

// type(obj) is cls, exactly: a subclass may compute differently.
bool exactly(py::handle obj, const py::object &cls);

// operator.index(value): integers of any kind, nothing else.
std::optional<std::int64_t> as_index(py::handle value);
std::optional<std::int64_t> index_attr(py::handle obj, const char *name);

// The buffers read in place stay requested (and their arrays alive) while they are read.
using BufferList = std::vector<py::buffer_info>;

// A one-dimensional array of T laid out contiguously, read in place (its length in `length`);
// nullptr for anything else.
template <class T> const T *contiguous(py::handle array, std::int64_t &length, BufferList &held) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
    if (info.ndim != 1 || !info.item_type_is_equivalent_to<T>() ||
        (info.shape[0] > 1 && info.strides[0] != static_cast<py::ssize_t>(sizeof(T))))
        return nullptr;
    length = info.shape[0];
    const T *data = static_cast<const T *>(info.ptr);
    held.push_back(std::move(info));
    return data;
}

// The native form of a library object, made once and kept beside the object in `cache` (a
// weak-keyed mapping, so that it is dropped with the object) inside a capsule. `Prepared` says by
// current(obj) whether the object still is what it was made from; otherwise `make(obj)` makes it
// again. A forked analysis child inherits what was prepared before the fork.
template <class Prepared> const Prepared &prepared_in(py::handle entry) {
    return *entry.cast<py::capsule>().template get_pointer<Prepared>();
}

template <class Prepared, class Make>
py::object prepared_entry(const py::object &cache, py::handle obj, Make make) {
    py::object entry = member_or(cache, obj, py::none());
    if (!entry.is_none() && prepared_in<Prepared>(entry).current(obj))
        return entry;
    std::unique_ptr<Prepared> made = make(obj);
    entry = py::capsule(made.release(), [](void *p) { delete static_cast<Prepared *>(p); });
    set_member(cache, obj, entry);
    return entry;
}

} // namespace vexa
