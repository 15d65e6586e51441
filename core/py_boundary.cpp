/*
 * Turns results of the interpreter's C API into owned pybind11 objects, plain bools or a thrown
 * py::error_already_set. New references go through checked, while calls that report failure as a
 * negative number are tested where they are made. Equality tests run through compare and then
 * truthy, so an error from either step reaches the caller. Logging and wait scaling look their
 * names up through core_attr at the time of the call. Callers must hold the interpreter lock;
 * wait_seconds and let_others_run give it up for a while and hold it again on return.
 */
#include "core/py_boundary.hpp"

#include <pybind11/gil.h>

#include "core/text_view.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vexa {

py::object core_attr(const char *name) {
    return py::module_::import("vexa_core").attr(name);
}

std::u32string to_u32(py::handle text) {
    PyObject *obj = text.ptr();
    if (!PyUnicode_Check(obj))
        raise_error(PyExc_TypeError, py::str("expected str"));
    if (PyUnicode_READY(obj) < 0)
        throw py::error_already_set();
    // The generic lambda accepts whichever character width the view hands it; the range
    // constructor widens each unit to one char32_t.
    return TextView(obj).visit(
        [](const auto *chars, size_t size) { return std::u32string(chars, chars + size); });
}

py::str from_u32(const char32_t *data, size_t size) {
    // Size counts code points, not bytes. The interpreter copies the data, so the buffer may go
    // once this returns.
    return checked(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, static_cast<Py_ssize_t>(size)));
}

py::str from_u32(const std::u32string &text) {
    return from_u32(text.data(), text.size());
}

py::str error_text(const py::error_already_set &e) {
    return py::str(e.value());
}

py::object checked(PyObject *new_reference) {
    if (!new_reference)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(new_reference);
}

void raise_error(py::handle type, py::handle value) {
    // A tuple value is spread into the constructor's arguments: OSError with (2, text) becomes
    // OSError(2, text), which Python turns into FileNotFoundError.
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

void raise_from_errno() {
    // Read before anything else, since building the tuple calls code that may change errno.
    int error = errno;
    raise_error(PyExc_OSError, py::make_tuple(error, std::strerror(error)));
}

bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0)
        throw py::error_already_set();
    return truth != 0;
}

bool py_compare(py::handle a, py::handle b, int op) {
    return truthy(compare(a, b, op));
}

py::object compare(py::handle a, py::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool has_member(py::handle container, py::handle name) {
    int found = PySequence_Contains(container.ptr(), name.ptr());
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}

py::object member(py::handle mapping, py::handle name) {
    return checked(PyObject_GetItem(mapping.ptr(), name.ptr()));
}

void set_member(py::handle mapping, py::handle name, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), name.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

void remove_member(py::handle mapping, py::handle name) {
    if (PyObject_DelItem(mapping.ptr(), name.ptr()) < 0)
        throw py::error_already_set();
}

void discard_member(py::handle mapping, const char *name) {
    if (has_member(mapping, name))
        remove_member(mapping, name);
}

py::object member_or_none(py::handle mapping, py::handle name) {
    py::handle value = borrowed_member(mapping, name);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

py::handle borrowed_member(py::handle mapping, py::handle name) {
    // The null test must come first: PyDict_Check reads the object's type.
    if (!mapping || !PyDict_Check(mapping.ptr()))
        return py::handle();
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
    // Null means either an absent name or a failed lookup, such as an unhashable name; only the
    // pending error tells them apart.
    if (!value && PyErr_Occurred())
        throw py::error_already_set();
    return value;
}

py::object member_or(py::handle mapping, py::handle name, py::handle fallback) {
    // A dict subclass may have its own get.
    if (!PyDict_CheckExact(mapping.ptr()))
        return mapping.attr("get")(name, fallback);
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
    if (!value && PyErr_Occurred())
        throw py::error_already_set();
    // The lookup lends its reference, so the result takes one of its own, for the fallback too. A
    // stored None is returned as None, not replaced by the fallback.
    return py::reinterpret_borrow<py::object>(value ? py::handle(value) : fallback);
}

void append(py::handle list, py::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0)
        throw py::error_already_set();
}

bool is_one_of(py::handle text, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (py_equal(text, name))
            return true;
    return false;
}

py::dict merge_mappings(py::handle a, py::handle b) {
    for (py::handle side : {a, b})
        if (!PyDict_Check(side.ptr()))
            raise_error(PyExc_TypeError, format("'{}' object is not a mapping",
                                                py::type::of(side).attr("__name__")));
    // Working on a copy leaves both inputs unchanged: {x: 1, y: 2} with {y: 3, z: 4} gives {x: 1,
    // y: 3, z: 4}.
    py::dict merged = checked(PyDict_Copy(a.ptr()));
    if (PyDict_Update(merged.ptr(), b.ptr()) < 0)
        throw py::error_already_set();
    return merged;
}

py::object slice_from(py::handle sequence, Py_ssize_t start) {
    return checked(PySequence_GetSlice(sequence.ptr(), start, PY_SSIZE_T_MAX));
}

bool starts_with(py::handle text, py::handle prefix) {
    return truthy(text.attr("startswith")(prefix));
}

bool ends_with(py::handle text, py::handle suffix) {
    return truthy(text.attr("endswith")(suffix));
}

void log_event(py::handle log, const char *level, const char *category, py::handle description) {
    core_attr("log_processing")(log, level, category, description);
}

double scaled(double seconds) {
    return seconds * core_attr("wait_scale").cast<double>();
}

void let_others_run() {
    using clock = std::chrono::steady_clock;
    // Below the interpreter's own switch interval, so a waiting thread is served about as soon as
    // it asks to be.
    constexpr auto hold = std::chrono::milliseconds(2);
    thread_local clock::time_point since = clock::now();
    thread_local unsigned calls = 0;
    // The clock is read on one call in 64; the other 63 cost just a counter step.
    if (++calls % 64 != 0)
        return;
    clock::time_point now = clock::now();
    if (now - since < hold)
        return;
    {
        py::gil_scoped_release release;
        std::this_thread::yield();
    }
    // Read again once the lock is back, so time spent waiting for it does not count as holding it.
    since = clock::now();
}

void wait_seconds(double seconds) {
    // Scaled before the release below, because reading wait_scale needs the interpreter lock. With
    // a scale of 0.1, a wait of 5 seconds sleeps 0.5.
    auto duration = std::chrono::duration<double>(scaled(seconds));
    py::gil_scoped_release release;
    std::this_thread::sleep_for(duration);
}

py::object mp_context() {
    return py::module_::import("multiprocessing").attr("get_context")("fork");
}

} // namespace vexa
