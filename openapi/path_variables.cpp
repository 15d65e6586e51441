#include "openapi/path_variables.hpp"

#include "core/py_boundary.hpp"
#include "openapi/form_values.hpp"
#include "openapi/literal_values.hpp"
#include "openapi/schema_shapes.hpp"

namespace vexa {

// The value of a path variable as the validator sees it: a variable declared as text stays
// text; one whose schema names its types otherwise (a list, alternatives) is read by them; any
// other segment is read as a literal.
py::object path_value(py::handle uri_zone, py::handle name, py::object segment,
                      py::handle references) {
    py::object schema = py::none();
    silently([&] { schema = member(member(uri_zone, "properties"), name); });
    py::object type = member_or_none(schema, "type");
    if (PyUnicode_Check(type.ptr()))
        return declares_text(type) ? segment : literal_value(type, segment);
    if (truthy(named_types(schema, references)))
        return read_text_value(schema, segment, references);
    return literal_value(type, segment);
}

// Names and values are paired by their positions in the two lists; a value without a name
// fails as an index error, which only a template that names one variable twice can meet.
// Values are percent-decoded once the template has matched, so "%2F" is a "/" inside the
// value, never a segment boundary; "+" stays "+" in a path.
py::dict path_variables(py::handle s, const py::list &names, const py::list &values,
                        py::handle references) {
    py::dict d;
    for (size_t i = 0; i < values.size(); ++i) {
        py::object key = checked(PySequence_GetItem(names.ptr(), static_cast<Py_ssize_t>(i)));
        d[key] = path_value(s, key, percent_decoded(values[i], false), references);
    }
    return d;
}

} // namespace vexa
