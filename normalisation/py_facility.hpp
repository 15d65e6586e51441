// Interpreter objects that the normaliser uses on every item (compiled regular expressions,
// library functions), looked up once per process. They are never destroyed on purpose: nothing
// of the interpreter may run after it has shut down, and a forked analysis child inherits them.
#pragma once

#include <pybind11/gil_safe_call_once.h>

#include "core/py_boundary.hpp"

namespace vexa {

// The object that make() returns, made on first use. Every lambda is a type of its own, so every
// call site keeps its own object: keep([] { return compile_pattern("a+", false); }).
template <class Make> const py::object &keep(Make make) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([&] { return py::object(make()); }).get_stored();
}

// re.compile(pattern) or re.compile(pattern, re.IGNORECASE): Unicode \s, \w and case folding are the
// interpreter's, which is what the expressions are defined by.
py::object compile_pattern(const char *pattern, bool ignore_case);

// attribute `name` of module `module`
py::object library_function(const char *module, const char *name);

} // namespace vexa
