#include "openapi/large_arrays.hpp"

#include <optional>
#include <string>

#include "core/py_boundary.hpp"

namespace vexa {

namespace {

// Shorter arrays are left to the validator: the shortcut only pays on long ones.
constexpr Py_ssize_t min_items = 32;

// Members that change nothing in what a schema accepts.
bool is_annotation(py::handle key) {
    for (const char *name :
         {"description", "title", "example", "examples", "default", "deprecated", "$comment"})
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0)
            return true;
    return false;
}

// A schema of only annotations and the members in `allowed`.
bool holds_only(py::handle schema, std::initializer_list<const char *> allowed) {
    if (!PyDict_Check(schema.ptr()))
        return false;
    for (py::handle key : schema) {
        if (!PyUnicode_Check(key.ptr()))
            return false;
        bool known = is_annotation(key);
        for (const char *name : allowed)
            known = known || PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
        if (!known)
            return false;
    }
    return true;
}

// Whether an item of one of the kinds that reading parameters and JSON gives passes a type:
// true or false where every version of the validator's type rules agrees, nothing otherwise
// (a whole float under "integer", bytes under "string", other kinds of value, other types).
std::optional<bool> passes_type(const char *type, py::handle item) {
    PyObject *v = item.ptr();
    bool is_bool = PyBool_Check(v);
    bool is_int = PyLong_CheckExact(v);
    bool is_float = PyFloat_CheckExact(v);
    bool is_text = PyUnicode_Check(v);
    if (!(is_bool || is_int || is_float || is_text || v == Py_None))
        return std::nullopt;
    std::string t(type);
    if (t == "integer")
        return is_float ? std::nullopt : std::optional<bool>(is_int);
    if (t == "number")
        return is_int || is_float;
    if (t == "string")
        return is_text;
    if (t == "boolean")
        return is_bool;
    return std::nullopt;
}

// The place of the first item that fails, -1 when every item passes, or nothing when the item
// types cannot settle it.
std::optional<Py_ssize_t> first_failure(py::handle values, const std::string &type) {
    Py_ssize_t failure = -1;
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::optional<bool> passed = passes_type(type.c_str(), PyList_GET_ITEM(values.ptr(), i));
        if (!passed)
            return std::nullopt;
        if (!*passed && failure < 0)
            failure = i;
    }
    return failure;
}

// An object of many members under a schema that gives all of them one type
// (additionalProperties): when every member passes, its schema without that member schema goes
// into `shortened`. A member that fails leaves the object to the validator, which reports the
// members in an order of its own.
void drop_member_schema(py::handle name, py::handle members, py::handle object_schema,
                        py::dict &shortened) {
    if (PyDict_Size(members.ptr()) < min_items)
        return;
    py::object member_schema = member_or_none(object_schema, "additionalProperties");
    if (!holds_only(object_schema, {"type", "additionalProperties"}) ||
        !holds_only(member_schema, {"type"}) ||
        !py_equal(member_or_none(object_schema, "type"), "object"))
        return;
    py::object type = member_or_none(member_schema, "type");
    if (!PyUnicode_Check(type.ptr()))
        return;
    std::string type_name = type.cast<std::string>();
    for (auto item : py::reinterpret_borrow<py::dict>(members)) {
        std::optional<bool> passed = passes_type(type_name.c_str(), item.second);
        if (!passed || !*passed)
            return;
    }
    py::object without = object_schema.attr("copy")();
    without.attr("pop")("additionalProperties");
    shortened[name] = without;
}

} // namespace

ArrayShortcut::ArrayShortcut(py::handle d, py::handle s)
    : instance_(py::reinterpret_borrow<py::object>(d)),
      schema_(py::reinterpret_borrow<py::object>(s)) {
    py::object properties = member_or_none(s, "properties");
    if (!PyDict_Check(d.ptr()) || !PyDict_Check(properties.ptr()))
        return;
    py::dict shortened_values, shortened_properties;
    for (auto pair : py::reinterpret_borrow<py::dict>(d)) {
        py::handle values = pair.second;
        if (PyDict_Check(values.ptr())) {
            drop_member_schema(pair.first, values, member_or_none(properties, pair.first),
                               shortened_properties);
            continue;
        }
        if (!PyList_Check(values.ptr()) || PyList_GET_SIZE(values.ptr()) < min_items)
            continue;
        py::object array_schema = member_or_none(properties, pair.first);
        py::object items = member_or_none(array_schema, "items");
        if (!holds_only(array_schema, {"type", "items"}) || !holds_only(items, {"type"}) ||
            !py_equal(member_or_none(array_schema, "type"), "array"))
            continue;
        py::object type = member_or_none(items, "type");
        if (!PyUnicode_Check(type.ptr()))
            continue;
        std::optional<Py_ssize_t> failure = first_failure(values, type.cast<std::string>());
        if (!failure)
            continue;
        if (*failure < 0) {
            py::object without_items = array_schema.attr("copy")();
            without_items.attr("pop")("items");
            shortened_properties[pair.first] = without_items;
        } else {
            py::list one;
            one.append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), *failure)));
            shortened_values[pair.first] = one;
            indexes_[pair.first] = py::int_(*failure);
        }
    }
    if (truthy(shortened_properties)) {
        py::object all_properties = properties.attr("copy")();
        all_properties.attr("update")(shortened_properties);
        schema_ = s.attr("copy")();
        schema_["properties"] = all_properties;
    }
    if (truthy(shortened_values)) {
        instance_ = d.attr("copy")();
        instance_.attr("update")(shortened_values);
    }
}

void ArrayShortcut::restore_index(py::handle error) const {
    if (!truthy(indexes_) || !PyObject_HasAttrString(error.ptr(), "path"))
        return;
    silently([&] {
        py::object path = error.attr("path");
        if (py::len(path) != 2 || !py_equal(path[py::int_(1)], py::int_(0)))
            return;
        py::object index = member_or_none(indexes_, path[py::int_(0)]);
        if (!index.is_none())
            path[py::int_(1)] = index;
    });
}

} // namespace vexa
