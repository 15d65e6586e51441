#include "core/py_boundary.hpp"

#include <pybind11/gil.h>

#include <chrono>
#include <thread>

namespace vexa {

py::object core_attr(const char *name) {
    return py::module_::import("vexa_core").attr(name);
}

std::u32string to_u32(py::handle text) {
    PyObject *obj = text.ptr();
    if (!PyUnicode_Check(obj))
        throw py::type_error("expected str");
    if (PyUnicode_READY(obj) < 0)
        throw py::error_already_set();
    Py_ssize_t size = PyUnicode_GET_LENGTH(obj);
    std::u32string out(static_cast<size_t>(size), U'\0');
    int kind = PyUnicode_KIND(obj);
    const void *data = PyUnicode_DATA(obj);
    for (Py_ssize_t i = 0; i < size; ++i)
        out[static_cast<size_t>(i)] = static_cast<char32_t>(PyUnicode_READ(kind, data, i));
    return out;
}

py::str from_u32(const char32_t *data, size_t size) {
    PyObject *obj =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, static_cast<Py_ssize_t>(size));
    if (!obj)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(obj);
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
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0)
        throw py::error_already_set();
    return truth != 0;
}

bool py_compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result)
        throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}

bool starts_with(py::handle text, const char *prefix) {
    return truthy(text.attr("startswith")(prefix));
}

void log_event(py::handle log, const char *level, const char *category, py::handle description) {
    core_attr("log_processing")(log, level, category, description);
}

void wait_seconds(double seconds) {
    double scale = core_attr("wait_scale").cast<double>();
    auto duration = std::chrono::duration<double>(seconds * scale);
    py::gil_scoped_release release;
    std::this_thread::sleep_for(duration);
}

py::object mp_context() {
    return py::module_::import("multiprocessing").attr("get_context")("fork");
}

} // namespace vexa
