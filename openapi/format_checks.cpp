#include "openapi/format_checks.hpp"

#include <climits>
#include <cmath>

#include "core/py_boundary.hpp"

namespace vexa {

namespace {

// int32 and int64 are ranges of whole numbers: a number written with a point ("31616.0") is one
// when nothing follows the point. Anything that is not a number fails, as the library's checks
// have it.
bool whole_in_range(py::handle instance, int bits) {
    if (PyLong_Check(instance.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(instance.ptr(), &overflow);
        if (overflow != 0)
            return false;
        if (value == -1 && PyErr_Occurred())
            throw py::error_already_set();
        return bits == 64 || (value >= INT32_MIN && value <= INT32_MAX);
    }
    if (!PyFloat_Check(instance.ptr()))
        return false;
    double value = PyFloat_AS_DOUBLE(instance.ptr());
    if (!std::isfinite(value) || value != std::floor(value))
        return false;
    double bound = std::ldexp(1.0, bits - 1);
    return value >= -bound && value < bound;
}

} // namespace

// JSON does not tell 100 from 100.0: a whole number is a float and a double as much as one
// written with a point. A truth value is no number here.
bool is_number(py::handle v) {
    return PyFloat_Check(v.ptr()) || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()));
}

// A copy of the library's format checker with the integer formats checked by their ranges, the
// floating formats met by whole numbers too, and binary met by text.
py::object ranged_format_checker(py::handle library_checker) {
    py::object checker =
        py::module_::import("jsonschema").attr("FormatChecker")("formats"_a = py::tuple());
    checker.attr("checkers") = py::dict(library_checker.attr("checkers"));
    checker.attr("checks")("int32")(
        py::cpp_function([](py::handle instance) { return whole_in_range(instance, 32); }));
    checker.attr("checks")("int64")(
        py::cpp_function([](py::handle instance) { return whole_in_range(instance, 64); }));
    for (const char *floating : {"float", "double"})
        checker.attr("checks")(floating)(
            py::cpp_function([](py::handle instance) { return is_number(instance); }));
    // Request bodies reach the inspection as text, so an uploaded file is text here: a "binary"
    // that only bytes satisfy (OpenAPI 3.0's) would fail every upload.
    if (has_member(checker.attr("checkers"), "binary"))
        checker.attr("checks")("binary")(py::cpp_function([](py::handle instance) {
            return PyUnicode_Check(instance.ptr()) || PyBytes_Check(instance.ptr());
        }));
    // A check declares the errors that mean "not of this format"; any other error it raises on a
    // client's value (a pattern under "regex" nested past the interpreter's recursion limit) would
    // end the validation. A value that its format's check cannot read is not of that format.
    py::dict checks = checker.attr("checkers");
    for (auto item : py::dict(checks))
        checks[item.first] =
            py::make_tuple(member(item.second, py::int_(0)), py::handle(PyExc_Exception));
    return checker;
}

} // namespace vexa
