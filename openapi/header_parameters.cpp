#include "openapi/header_parameters.hpp"

#include "core/py_boundary.hpp"

namespace vexa {

namespace {

// Accept, Content-Type and Authorization are settled by the operation's media types and its
// security schemes: a header parameter of one of these names has no say over a request.
bool is_ignored_header(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    return is_one_of(name.attr("lower")(), {"accept", "content-type", "authorization"});
}

} // namespace

// The header zone without the parameters that have no say; the entry itself when it has none.
py::object without_ignored_headers(py::handle s) {
    py::object properties = member(s, "properties");
    bool any = false;
    if (PyDict_Check(properties.ptr()))
        for (py::handle name : properties)
            any = any || is_ignored_header(name);
    if (!any)
        return py::reinterpret_borrow<py::object>(s);
    py::dict kept_properties, copy = py::reinterpret_borrow<py::dict>(s.attr("copy")());
    for (auto item : py::reinterpret_borrow<py::dict>(properties))
        if (!is_ignored_header(item.first))
            kept_properties[item.first] = item.second;
    copy["properties"] = kept_properties;
    py::object required = member_or_none(s, "required");
    if (PyList_Check(required.ptr())) {
        py::list kept_required;
        for (py::handle name : required)
            if (!is_ignored_header(name))
                kept_required.append(name);
        copy["required"] = kept_required;
    }
    return copy;
}

// A parameter zone as the validator reads it: how its parameters are written is no schema.
py::object zone_schema(py::handle s) {
    if (!has_member(s, "encoding"))
        return py::reinterpret_borrow<py::object>(s);
    py::object copy = s.attr("copy")();
    discard_member(copy, "encoding");
    return copy;
}

} // namespace vexa
