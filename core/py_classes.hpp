// Classes of the interpreter made at run time: the server and handler classes must be real
// subclasses of the standard library's classes, and the model unpickler one of pickle's.
#pragma once

#include "core/py_boundary.hpp"

#include <functional>
#include <string_view>

namespace vexa {

// type(name, bases, attrs), the class reporting `module_name` as its module.
py::object make_class(const char *module_name, const char *name, py::tuple bases, py::dict attrs);

// Binds fn(self, args...) as an instance method `name` of cls; `extra` names the parameters
// after self (py::arg, py::arg_v for a default), as a constructor's signature needs.
template <class F, class... Extra>
void def_method(py::handle cls, const char *name, F &&fn, const Extra &...extra) {
    // pybind11 takes a function named "__init__" for the constructor of one of its own classes and
    // would place a C++ value into the instance; here it is an ordinary initialiser.
    const char *function_name = std::string_view(name) == "__init__" ? "initialise" : name;
    py::object method = py::cpp_function(std::forward<F>(fn), py::name(function_name),
                                         py::is_method(cls), extra...);
    py::setattr(cls, name, method);
}

} // namespace vexa
