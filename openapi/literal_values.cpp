#include "openapi/literal_values.hpp"

#include <optional>

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "core/scoped.hpp"

namespace vexa {

namespace {

// The interpreter's parser builds one tree level per operator of a chain such as 1+1+1... or
// f()()()..., and some ten thousand levels can overflow a thread's stack: the whole process
// dies instead of raising. Only texts far longer than any parameter value that web servers let
// through can build such a chain, so a text past this length is not read and stays text.
constexpr Py_ssize_t max_literal_length = 10000;

bool is_digit(Py_UCS4 c) {
    return c >= '0' && c <= '9';
}

bool is_word_char(Py_UCS4 c) {
    return is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Digits from `i` on; the index after them.
Py_ssize_t skip_digits(PyObject *s, Py_ssize_t i, Py_ssize_t n) {
    while (i < n && is_digit(PyUnicode_READ_CHAR(s, i)))
        ++i;
    return i;
}

// Decimal digits with one sign at most and no leading zero, the shape that quick_literal reads as
// an integer.
bool is_decimal_integer(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = n > 0 && (PyUnicode_READ_CHAR(s, 0) == '-' || PyUnicode_READ_CHAR(s, 0) == '+');
    return skip_digits(s, i, n) == n && n > i && PyUnicode_READ_CHAR(s, i) != '0';
}

// The integer a text of digits writes, or the text itself when the interpreter refuses the
// conversion: it turns no text of more digits than its conversion limit into an integer.
py::object integer_or_text(py::handle text) {
    PyObject *number = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (number)
        return py::reinterpret_steal<py::object>(number);
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(text);
}

// What the parser makes of the shapes that parameter values mostly have, found without it: a
// decimal integer or fraction (one sign at most, no "_"), or a text that begins with a name other
// than True, False, None and set (set() is the empty set) and holds no quote, which no literal
// can be. Nothing for any other text, which the parser reads. Parsing costs tens of microseconds a
// value, and a query can repeat a name a hundred thousand times.
std::optional<py::object> quick_literal(py::handle text) {
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0)
        return py::reinterpret_borrow<py::object>(text);
    Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
    if (is_word_char(first) && !is_digit(first)) {
        Py_ssize_t end = 0;
        while (end < n && is_word_char(PyUnicode_READ_CHAR(s, end)))
            ++end;
        py::object name = checked(PyUnicode_Substring(s, 0, end));
        if (is_one_of(name, {"True", "False", "None", "set"}))
            return std::nullopt;
        for (Py_ssize_t i = end; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
            if (c == '\'' || c == '"' || c >= 0x80)
                return std::nullopt;
        }
        return py::reinterpret_borrow<py::object>(text);
    }
    Py_ssize_t i = (first == '-' || first == '+') ? 1 : 0;
    Py_ssize_t int_end = skip_digits(s, i, n);
    if (int_end == n && int_end > i) {
        // "007" is no literal; "000" is zero.
        bool leading_zero = PyUnicode_READ_CHAR(s, i) == '0';
        for (Py_ssize_t k = i; leading_zero && k < n; ++k)
            if (PyUnicode_READ_CHAR(s, k) != '0')
                return py::reinterpret_borrow<py::object>(text);
        return integer_or_text(text);
    }
    // digits, "." and digits (one side at least), then an exponent; or digits and an exponent
    Py_ssize_t end = int_end;
    bool digits = int_end > i, point = false;
    if (end < n && PyUnicode_READ_CHAR(s, end) == '.') {
        point = true;
        Py_ssize_t after = skip_digits(s, end + 1, n);
        digits = digits || after > end + 1;
        end = after;
    }
    if (!digits)
        return std::nullopt;
    bool exponent = false;
    if (end < n && (PyUnicode_READ_CHAR(s, end) == 'e' || PyUnicode_READ_CHAR(s, end) == 'E')) {
        Py_ssize_t k = end + 1;
        if (k < n && (PyUnicode_READ_CHAR(s, k) == '-' || PyUnicode_READ_CHAR(s, k) == '+'))
            ++k;
        Py_ssize_t after = skip_digits(s, k, n);
        if (after == k)
            return std::nullopt;
        exponent = true;
        end = after;
    }
    if (end != n || !(point || exponent))
        return std::nullopt;
    return checked(PyFloat_FromString(s));
}

} // namespace

py::object literal_value(py::handle type, py::object text) {
    if (PyUnicode_Check(type.ptr()) &&
        PyUnicode_CompareWithASCIIString(type.ptr(), "boolean") == 0 &&
        PyUnicode_Check(text.ptr())) {
        if (py_equal(text, "true"))
            return py::bool_(true);
        if (py_equal(text, "false"))
            return py::bool_(false);
    }
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > max_literal_length)
        return text;
    if (PyUnicode_Check(text.ptr()))
        if (std::optional<py::object> quick = quick_literal(text))
            return *quick;
    py::object value = text;
    // The parser warns about escapes such as "\d" in a text literal, a line on stderr per request
    // for ordinary attack texts; those warnings, and only those, are dropped for this call.
    py::object warnings = py::module_::import("warnings");
    py::object scope = warnings.attr("catch_warnings")();
    scope.attr("__enter__")();
    {
        AtExit restored([&] { scope.attr("__exit__")(py::none(), py::none(), py::none()); });
        warnings.attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
        silently([&] { value = py::module_::import("ast").attr("literal_eval")(text); });
    }
    // An integer written in hex can pass the conversion limit in decimal digits: the interpreter
    // writes such a value as no text, so neither the validator's messages nor a description
    // could show it. It is judged as the text it came from.
    if (value.ptr() != text.ptr() && caught([&] { py::repr(value); }))
        return text;
    return value;
}

py::object refused_integer_bound(py::handle schema, py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !PyDict_Check(schema.ptr()) ||
        !is_decimal_integer(text.ptr()) || integer_or_text(text).ptr() != text.ptr())
        return py::none();
    py::object type = member_or_none(schema, "type");
    bool numeric = false;
    for (const char *name : {"integer", "number"})
        numeric =
            numeric || py_equal(type, name) || (PyList_Check(type.ptr()) && has_member(type, name));
    if (!numeric)
        return py::none();
    bool negative = PyUnicode_READ_CHAR(text.ptr(), 0) == '-';
    for (auto item : py::reinterpret_borrow<py::dict>(schema)) {
        bool bound = (PyLong_Check(item.second.ptr()) && !PyBool_Check(item.second.ptr())) ||
                     PyFloat_Check(item.second.ptr());
        const char *upper[] = {"maximum", "exclusiveMaximum"};
        const char *lower[] = {"minimum", "exclusiveMinimum"};
        for (const char *name : negative ? lower : upper)
            if (bound && py_equal(item.first, name))
                return py::reinterpret_borrow<py::object>(item.first);
        if (py_equal(item.first, "format") &&
            (py_equal(item.second, "int32") || py_equal(item.second, "int64")))
            return py::reinterpret_borrow<py::object>(item.first);
    }
    return py::none();
}

bool declares_text(py::handle type) {
    if (PyUnicode_Check(type.ptr()))
        return py_equal(type, "string");
    return PyList_Check(type.ptr()) && has_member(type, "string");
}

py::object json_or_text(py::object text) {
    py::object value = text;
    silently([&] { value = py::module_::import("json").attr("loads")(text); });
    return value;
}

} // namespace vexa
