#include "analysis/analysis_state.hpp"

namespace vexa::request_analysis {

namespace {

bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0)
        throw py::error_already_set();
    return result == 1;
}

} // namespace

bool py_equal(py::handle a, py::handle b) {
    return compare(a, b, Py_EQ);
}
bool py_not_equal(py::handle a, py::handle b) {
    return compare(a, b, Py_NE);
}
bool py_greater_equal(py::handle a, py::handle b) {
    return compare(a, b, Py_GE);
}

bool py_truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw py::error_already_set();
    return result == 1;
}

py::list distinct(py::handle items, bool skip_false) {
    py::list out;
    py::set seen;
    for (py::handle value : items) {
        if (skip_false && !py_truth(value))
            continue;
        if (seen.contains(value))
            continue;
        seen.add(value);
        out.append(value);
    }
    return out;
}

py::str join(const char *sep, py::handle items) {
    return py::str(sep).attr("join")(items);
}

py::list split(py::handle text, const char *sep) {
    return text.attr("split")(sep);
}

} // namespace vexa::request_analysis
