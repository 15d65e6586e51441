// Classes of the interpreter made at run time: the server and handler classes must be real
// subclasses of the standard library's classes, and the model unpickler one of pickle's.
#pragma once

#include "core/py_boundary.hpp"

#include <functional>

namespace vexa {

// type(name, bases, attrs), the class reporting `module_name` as its module.
py::object make_class(const char *module_name, const char *name, py::tuple bases, py::dict attrs);

// Binds fn(self, args...) as an instance method `name` of cls.
template <class F> void def_method(py::handle cls, const char *name, F &&fn) {
    py::object method = py::cpp_function(std::forward<F>(fn), py::name(name), py::is_method(cls));
    py::setattr(cls, name, method);
}

} // namespace vexa
