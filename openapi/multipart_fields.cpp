#include "openapi/multipart_fields.hpp"

#include <optional>

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "openapi/form_values.hpp"
#include "openapi/literal_values.hpp"
#include "openapi/media_types.hpp"
#include "openapi/schema_shapes.hpp"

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
    py::object content_type = py::none(); // the part's own Content-Type, when it has one
};

Part read_part(py::handle piece) {
    Part part;
    py::tuple cut = piece.attr("partition")("\r\n\r\n");
    part.content = cut[2];
    for (py::handle line : cut[0].attr("split")("\r\n")) {
        py::tuple header = line.attr("partition")(":");
        py::object header_name = header[0].attr("strip")().attr("lower")();
        if (py_equal(header_name, "content-type"))
            part.content_type = header[2].attr("strip")();
        if (!py_equal(header_name, "content-disposition"))
            continue;
        for (py::handle found : disposition_parameter().attr("findall")(header[2])) {
            py::tuple parameter = py::reinterpret_borrow<py::tuple>(found);
            py::object value =
                truthy(parameter[1]) ? py::object(parameter[1]) : py::object(parameter[2]);
            if (py_equal(parameter[0].attr("lower")(), "filename"))
                part.file = true;
            else
                part.name = value;
        }
    }
    return part;
}

// The boundary parameter of a Content-Type value, wherever it stands among the parameters
// (clients put a charset before it, too), without its quotes; "" when there is none. A twin of
// the normaliser's is_boundary and unquoted (normalisation/multipart.cpp), kept on purpose: those
// read the raw header block as the models' values were cut, this reads the parameters as the
// client means them, one pair of quotes removed.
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

// Whether a schema, references, allOf and alternatives followed, describes only values of these
// types (null aside).
bool names_only_types(py::handle schema, py::handle references,
                      std::initializer_list<const char *> wanted) {
    bool any = false;
    for (py::handle type : named_types(schema, references)) {
        if (py_equal(type, "null"))
            continue;
        bool fits = false;
        for (const char *w : wanted)
            fits = fits || py_equal(type, w);
        if (!fits)
            return false;
        any = true;
    }
    return any;
}

// Whether a text part holds JSON: its own Content-Type says so, else the content type that the
// operation's encoding gives the property, else the default for the property's schema, which is
// JSON for an object and for an array of objects or arrays (an array of plain values is sent as
// one part per item, each its text). The schema is read through references, allOf and
// alternatives: generators write an object property as allOf [{$ref}] or oneOf its forms.
bool is_json_part(const Part &part, py::handle properties, py::handle encoding,
                  py::handle references) {
    py::object declared = part.content_type;
    if (declared.is_none())
        declared = member_or_none(member_or_none(encoding, part.name), "contentType");
    if (PyUnicode_Check(declared.ptr()))
        return is_json_media_type(media_type(declared));
    py::object schema = member_or_none(properties, part.name);
    if (names_only_types(schema, references, {"object"}))
        return true;
    py::object array = array_branch(schema, references);
    return !array.is_none() && names_only_types(schema, references, {"array"}) &&
           names_only_types(member_or_none(array, "items"), references, {"object", "array"});
}

// The field of a name whose parts hold JSON, from the values of its parts in order: for an
// array, one item a part (or the array that a single part holds); otherwise the last, as a
// form's name met again.
py::object json_field(py::handle values, py::handle schema, py::handle references) {
    if (array_branch(schema, references).is_none())
        return member(values, py::int_(-1));
    if (py::len(values) == 1 && PyList_Check(member(values, py::int_(0)).ptr()))
        return member(values, py::int_(0));
    return py::reinterpret_borrow<py::object>(values);
}

} // namespace

std::optional<ZoneValues> multipart_fields(py::handle body, py::handle content_type,
                                           py::handle properties, py::handle encoding,
                                           py::handle references) {
    py::object same = py::reinterpret_borrow<py::object>(body);
    if (!PyUnicode_Check(body.ptr()) || !PyUnicode_Check(content_type.ptr()))
        return std::nullopt;
    py::object boundary = boundary_of(content_type);
    if (!truthy(boundary))
        return std::nullopt;
    // A form without a single field is its closing delimiter alone: an empty object, not a text.
    if (py_equal(same.attr("strip")(), py::str("--") + boundary + py::str("--")))
        return ZoneValues{};
    py::object pieces = core_attr("get_boundary_data")(same, boundary);
    if (!PyList_Check(pieces.ptr()))
        return std::nullopt;
    // Every part's value as its content type reads it, by name, and the names that hold JSON.
    py::dict pairs, files, part_values, json_names;
    for (py::handle piece : pieces) {
        Part part = read_part(piece);
        if (part.name.is_none())
            continue;
        if (part.file)
            files[part.name] = py::none();
        store_pair(pairs, part.name, part.content, PairZone::multipart);
        // An empty part is read as a form field's empty value is.
        bool json = !part.file && truthy(part.content) &&
                    is_json_part(part, properties, encoding, references);
        if (json)
            json_names[part.name] = py::none();
        py::object values = member_or_none(part_values, part.name);
        if (values.is_none()) {
            values = py::list();
            part_values[part.name] = values;
        }
        append(values, json ? json_or_text(part.content) : part.content);
    }
    if (!truthy(pairs))
        return std::nullopt;
    ZoneValues fields = zone_values(pairs, properties, encoding, PairZone::multipart, references);
    // JSON parts and files are read whole, as before: only text fields are judged in each value.
    for (auto name : json_names) {
        fields.values[name.first] =
            json_field(part_values[name.first], member_or_none(properties, name.first), references);
        if (has_member(fields.repeated, name.first))
            remove_member(fields.repeated, name.first);
    }
    // A file is its content, whatever type the property names: it is never read as a literal.
    for (auto file : files) {
        fields.values[file.first] = pairs[file.first];
        if (has_member(fields.repeated, file.first))
            remove_member(fields.repeated, file.first);
    }
    return fields;
}

void prepare_multipart_fields() {
    disposition_parameter();
}

} // namespace vexa
