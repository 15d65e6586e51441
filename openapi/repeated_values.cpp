#include "openapi/repeated_values.hpp"

#include <optional>

#include "core/py_boundary.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/verdicts.hpp"

namespace vexa {

namespace {

// The zone's values with `value` in the place of `name`.
py::dict with_value(const ZoneValues &read, py::handle name, py::handle value) {
    py::dict d = checked(PyDict_Copy(read.values.ptr()));
    d[name] = value;
    return d;
}

// The values in order, each once: a value sent again is judged once (by its type as well, so that
// 1 and true stay apart).
py::list distinct(py::handle values) {
    py::list kept;
    py::set seen;
    for (py::handle v : values) {
        py::object key = py::make_tuple(py::type::of(v), v);
        // A value that cannot be hashed (an empty array) is judged as it comes.
        if (caught([&] { py::hash(key); })) {
            kept.append(v);
            continue;
        }
        if (has_member(seen, key))
            continue;
        seen.add(key);
        kept.append(v);
    }
    return kept;
}

// The values of one name after its first, judged in order. One pass of the validator over all
// of them finds the first that its schema fails; that value is then judged as the zone's, which
// gives the finding its usual text. Should the zone pass it after all (a pre-check reads it
// otherwise), the values after it are judged one by one.
py::list judge_name(const ZoneValues &read, py::handle name, py::handle schema, py::handle values,
                    const DocumentRules &rules, const std::function<py::list(py::dict)> &validate) {
    py::list others = distinct(values);
    Py_ssize_t n = PyList_GET_SIZE(others.ptr());
    std::optional<Py_ssize_t> sieved = first_failing_value(rules, schema, others);
    if (sieved && *sieved < 0)
        return pass_verdict();
    Py_ssize_t from = sieved && *sieved < n ? *sieved : 0;
    for (Py_ssize_t i = from; i < n; ++i) {
        py::list verdict = validate(with_value(read, name, PyList_GET_ITEM(others.ptr(), i)));
        if (!verdict_passed(verdict))
            return verdict;
    }
    return pass_verdict();
}

} // namespace

py::list judge_repeated(const ZoneValues &read, py::handle properties, const DocumentRules &rules,
                        const std::function<py::list(py::dict)> &validate) {
    for (auto item : read.repeated) {
        // A name that no parameter describes is judged by the zone's schema as a whole, which its
        // first value met already.
        py::object schema = member_or_none(properties, item.first);
        if (!PyDict_Check(schema.ptr()) && !PyBool_Check(schema.ptr()))
            continue;
        py::list verdict = judge_name(read, item.first, schema, item.second, rules, validate);
        if (!verdict_passed(verdict))
            return verdict;
    }
    return pass_verdict();
}

} // namespace vexa
