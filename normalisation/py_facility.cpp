/*
 * Imports a Python module by name and returns its attribute or a pattern compiled with it; Python
 * errors propagate as exceptions.
 */
#include "normalisation/py_facility.hpp"

namespace vexa {

py::object compile_pattern(const char *pattern, bool ignore_case) {
    py::module_ re = py::module_::import("re");
    if (ignore_case)
        return re.attr("compile")(pattern, re.attr("IGNORECASE"));
    return re.attr("compile")(pattern);
}

py::object library_function(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

} // namespace vexa
