// The values of a matched template's path variables, read as their schemas declare them.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The value of one path variable `name` of the operation's path zone `uri_zone`.
py::object path_value(py::handle uri_zone, py::handle name, py::object segment,
                      py::handle references);

// The values of whole-segment variables: `names[i]` takes `values[i]`.
py::dict path_variables(py::handle s, const py::list &names, const py::list &values,
                        py::handle references);

} // namespace vexa
