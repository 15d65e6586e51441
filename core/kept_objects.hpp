// Objects of the interpreter built once per process and kept for its whole life: compiled
// expressions and the like. They are never destroyed, so no Python object is released after the
// interpreter has shut down. Every getter is called once at import from its folder's register
// function, before any server thread or analysis child exists: a forked child inherits them built.
#pragma once

#include "core/py_boundary.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <type_traits>

namespace vexa {

// Each distinct `make` (a lambda) gets its own storage.
template <class Make> const auto &kept(Make make) {
    static_assert(std::is_class_v<Make>, "pass a lambda: storage is per type of `make`");
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<decltype(make())> storage;
    return storage.call_once_and_store_result(make).get_stored();
}

inline py::object re_compile(const char *pattern, bool ignore_case = false) {
    auto re = py::module_::import("re");
    return re.attr("compile")(py::str(pattern), ignore_case ? re.attr("IGNORECASE") : py::int_(0));
}

// Runs of white space (`\s+`), the one compiled form every folder folds them with.
inline const py::object &space_runs() {
    return kept([] { return re_compile(R"(\s+)"); });
}

} // namespace vexa
