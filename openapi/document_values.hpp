// Operations on decoded JSON documents with the interpreter's own semantics: a member test is
// the `in` operator (names of a mapping, elements of a list, substrings of a text, an error on
// anything else), and reading or removing a member is subscription, which fails on anything but
// a mapping that holds it. Working through these keeps the documents the interpreter's objects,
// changed in place, and makes every failure the interpreter's error with its own text.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vexa::openapi {

inline bool has_member(py::handle value, py::handle name) {
    int found = PySequence_Contains(value.ptr(), name.ptr());
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}
inline bool has_member(py::handle value, const char *name) {
    return has_member(value, py::str(name));
}

inline py::object member(py::handle value, py::handle name) {
    PyObject *item = PyObject_GetItem(value.ptr(), name.ptr());
    if (!item)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}
inline py::object member(py::handle value, const char *name) {
    return member(value, py::str(name));
}

inline void set_member(py::handle value, py::handle name, py::handle item) {
    if (PyObject_SetItem(value.ptr(), name.ptr(), item.ptr()) < 0)
        throw py::error_already_set();
}
inline void set_member(py::handle value, const char *name, py::handle item) {
    set_member(value, py::str(name), item);
}

inline void remove_member(py::handle value, const char *name) {
    if (PyObject_DelItem(value.ptr(), py::str(name).ptr()) < 0)
        throw py::error_already_set();
}

// Removes the member when the member test finds it; the test itself may fail (a number).
inline void discard_member(py::handle value, const char *name) {
    if (has_member(value, name))
        remove_member(value, name);
}

// A mapping holding a's members in a's order, then b's members that a lacks; a name in both
// takes b's value at a's place. Both sides must be mappings, as for {**a, **b}.
py::dict merge_mappings(py::handle a, py::handle b);

} // namespace vexa::openapi
