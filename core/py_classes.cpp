/*
 * Builds a Python class by calling `type` itself, after writing both names into the caller's own
 * attrs dict.
 */
#include "core/py_classes.hpp"

namespace vexa {

py::object make_class(const char *module_name, const char *name, py::tuple bases, py::dict attrs) {
    attrs["__module__"] = module_name;
    attrs["__qualname__"] = name;
    py::object type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(name, bases, attrs);
}

} // namespace vexa
