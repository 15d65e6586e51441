#include "openapi/form_values.hpp"

#include "core/py_boundary.hpp"
#include "openapi/validation_values.hpp"

namespace vexa {

namespace {

py::object schema_type(py::handle schema) {
    return optional_member(schema, py::str("type"));
}

// A text under a number, integer or boolean schema, read as single parameter values are read.
py::object read_value(py::handle schema, py::object value) {
    py::object type = schema_type(schema);
    if (!PyUnicode_Check(value.ptr()) ||
        !has_member(py::make_tuple("number", "integer", "boolean"), type))
        return value;
    return literal_value(type, value);
}

py::object last_value(py::handle value) {
    if (PyList_Check(value.ptr()))
        return member(value, py::int_(-1));
    return py::reinterpret_borrow<py::object>(value);
}

bool exploded(py::handle written) {
    py::object explode = optional_member(written, py::str("explode"));
    return explode.is_none() || truthy(explode);
}

py::list array_items(py::handle value, py::handle schema, py::handle written) {
    py::object item_schema = optional_member(schema, py::str("items"));
    py::list values = PyList_Check(value.ptr()) ? py::reinterpret_borrow<py::list>(value)
                                                : py::list();
    if (!PyList_Check(value.ptr()))
        values.append(value);
    bool split = !exploded(written);
    py::list items;
    for (py::handle v : values) {
        if (split && PyUnicode_Check(v.ptr())) {
            for (py::handle piece : v.attr("split")(","))
                items.append(read_value(item_schema, py::reinterpret_borrow<py::object>(piece)));
        } else {
            items.append(read_value(item_schema, py::reinterpret_borrow<py::object>(v)));
        }
    }
    return items;
}

py::object shaped(py::handle value, py::handle schema, py::handle written, bool read_scalars) {
    if (py_equal(schema_type(schema), "array") && !value.is_none())
        return array_items(value, schema, written);
    py::object v = last_value(value);
    if (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0 &&
        !declares_text(schema_type(schema)))
        return py::none();
    return read_scalars ? read_value(schema, v) : v;
}

// The deepObject parameter that a pair name such as filter[color] belongs to, or nothing.
py::object deep_object_owner(py::handle name, const py::list &deep_names) {
    if (!PyUnicode_Check(name.ptr()) || !ends_with(name, "]"))
        return py::none();
    for (py::handle owner : deep_names)
        if (starts_with(name, py::str(owner) + py::str("[")))
            return py::reinterpret_borrow<py::object>(owner);
    return py::none();
}

py::list deep_object_names(py::handle properties, py::handle encoding) {
    py::list names;
    if (!PyDict_Check(properties.ptr()))
        return names;
    for (py::handle name : properties) {
        py::object style = optional_member(optional_member(encoding, name), py::str("style"));
        if (PyUnicode_Check(name.ptr()) && py_equal(style, "deepObject"))
            names.append(name);
    }
    return names;
}

} // namespace

void store_form_pairs(py::dict &target, py::handle text) {
    for (auto piece : text.attr("split")("&")) {
        if (!truthy(piece))
            continue;
        py::object name, value = py::none();
        if (has_member(piece, "=")) {
            py::object parts = piece.attr("split")("=", 1);
            name = member(parts, py::int_(0)).attr("strip")();
            value = member(parts, py::int_(1)).attr("strip")();
        } else {
            name = piece.attr("strip")();
        }
        if (!has_member(target, name)) {
            target[name] = value;
            continue;
        }
        py::object earlier = target[name];
        if (!PyList_Check(earlier.ptr())) {
            py::list values;
            values.append(earlier);
            target[name] = values;
            earlier = target[name];
        }
        earlier.cast<py::list>().append(value);
    }
}

py::dict form_values(py::handle pairs, py::handle properties, py::handle encoding,
                     bool read_scalars) {
    if (!PyDict_Check(pairs.ptr()))
        raise_error(PyExc_TypeError, format("'{}' object is not a mapping",
                                            py::type::of(pairs).attr("__name__")));
    py::list deep_names = deep_object_names(properties, encoding);
    py::dict values;
    for (auto pair : py::reinterpret_borrow<py::dict>(pairs)) {
        py::object owner = deep_object_owner(pair.first, deep_names);
        if (!owner.is_none()) {
            if (!PyDict_Check(optional_member(values, owner).ptr()))
                values[owner] = py::dict();
            py::object key = slice_from(pair.first, PyUnicode_GET_LENGTH(owner.ptr()) + 1);
            key = key[py::slice(0, -1, 1)];
            py::object key_schema =
                optional_member(optional_member(member(properties, owner), py::str("properties")),
                                key);
            set_member(values[owner], key, read_value(key_schema, last_value(pair.second)));
            continue;
        }
        py::object schema = optional_member(properties, pair.first);
        values[pair.first] = shaped(pair.second, schema, optional_member(encoding, pair.first),
                                    read_scalars);
    }
    return values;
}

} // namespace vexa
