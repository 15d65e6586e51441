#include "openapi/multipart_fields.hpp"

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "normalisation/multipart.hpp"
#include "openapi/form_values.hpp"
#include "openapi/validation_values.hpp"

namespace vexa {

namespace {

// The name and filename parameters of a Content-Disposition value, quoted or bare. A parameter
// starts the value or follows a ";", so "filename" is never read as "name".
const py::object &disposition_parameter() {
    return kept([] {
        return re_compile(R"re((?:^|;)\s*(name|filename)\s*=\s*(?:"([^"]*)"|([^;\s]*)))re", true);
    });
}

struct Part {
    py::object name = py::none();
    bool file = false;
    py::object content;
};

Part read_part(py::handle piece) {
    Part part;
    py::tuple cut = piece.attr("partition")("\r\n\r\n");
    part.content = cut[2];
    for (py::handle line : cut[0].attr("split")("\r\n")) {
        py::tuple header = line.attr("partition")(":");
        if (!py_equal(header[0].attr("strip")().attr("lower")(), "content-disposition"))
            continue;
        for (py::handle found : disposition_parameter().attr("findall")(header[2])) {
            py::tuple parameter = py::reinterpret_borrow<py::tuple>(found);
            py::object value = truthy(parameter[1]) ? py::object(parameter[1])
                                                    : py::object(parameter[2]);
            if (py_equal(parameter[0].attr("lower")(), "filename"))
                part.file = true;
            else
                part.name = value;
        }
    }
    return part;
}

// The boundary parameter of a Content-Type value, wherever it stands among the parameters
// (clients put a charset before it, too), without its quotes; "" when there is none.
py::object boundary_of(py::handle content_type) {
    py::list parameters = content_type.attr("split")(";");
    for (size_t i = 1; i < parameters.size(); ++i) {
        py::tuple parameter = parameters[i].attr("partition")("=");
        if (!py_equal(parameter[0].attr("strip")().attr("lower")(), "boundary"))
            continue;
        py::object value = parameter[2].attr("strip")();
        if (starts_with(value, "\"") && ends_with(value, "\"") &&
            PyUnicode_GET_LENGTH(value.ptr()) >= 2)
            value = value[py::slice(1, -1, 1)];
        return value;
    }
    return py::str("");
}

} // namespace

py::object multipart_fields(py::handle body, py::handle content_type, py::handle properties,
                            py::handle encoding) {
    py::object same = py::reinterpret_borrow<py::object>(body);
    if (!PyUnicode_Check(body.ptr()) || !PyUnicode_Check(content_type.ptr()))
        return same;
    py::object boundary = boundary_of(content_type);
    if (!truthy(boundary))
        return same;
    py::object pieces = get_boundary_data(same, boundary);
    if (!PyList_Check(pieces.ptr()))
        return same;
    py::dict pairs, files;
    for (py::handle piece : pieces) {
        Part part = read_part(piece);
        if (part.name.is_none())
            continue;
        if (part.file)
            files[part.name] = py::none();
        store_pair(pairs, part.name, part.content, PairZone::form);
    }
    if (!truthy(pairs))
        return same;
    py::dict fields = zone_values(pairs, properties, encoding, PairZone::form);
    // A file is its content, whatever type the property names: it is never read as a literal.
    for (auto file : files)
        fields[file.first] = pairs[file.first];
    return fields;
}

void prepare_multipart_fields() {
    disposition_parameter();
}

} // namespace vexa
