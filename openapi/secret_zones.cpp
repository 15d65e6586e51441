/*
 * Singles out the cookie and header zones, and reduces a zone's values to their names or their
 * Python type.
 */
#include "openapi/secret_zones.hpp"

#include "core/py_boundary.hpp"

namespace vexa {

bool zone_holds_secrets(py::handle z) {
    return is_one_of(z, {"cookie", "header"});
}

py::object names_only(py::handle values) {
    if (PyDict_Check(values.ptr()))
        return py::list(py::reinterpret_borrow<py::object>(values));
    return format("<{} withheld>", py::type::of(values).attr("__name__"));
}

} // namespace vexa
