/*
 * Inspects library objects through modules already present in sys.modules, so asking about a model
 * never loads the library itself. Anything absent comes back as None or nullopt.
 */
#include "analysis/library_objects.hpp"

namespace vexa {

namespace {

constexpr const char *pinned_library_version = "1.6.1";

std::optional<py::object> loaded_module(const char *name) {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!has_member(modules, name))
        return std::nullopt;
    return member(modules, name);
}

} // namespace

bool pinned_library() {
    auto sklearn = loaded_module("sklearn");
    // A module without __version__ yields None, which does not equal the pinned string.
    return sklearn &&
           py_equal(py::getattr(*sklearn, "__version__", py::none()), pinned_library_version);
}

py::object loaded_class(const char *module, const char *name) {
    auto m = loaded_module(module);
    return m ? py::getattr(*m, name, py::none()) : py::none();
}

bool exactly(py::handle obj, const py::object &cls) {
    return !cls.is_none() && py::type::handle_of(obj).is(cls);
}

std::optional<std::int64_t> as_index(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        // The Python error must be cleared here, or it would stay pending and surface in a later,
        // unrelated call.
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::int_>(index).cast<std::int64_t>();
}

std::optional<std::int64_t> index_attr(py::handle obj, const char *name) {
    // A missing attribute reads as None, which is no index, so it also ends as nullopt.
    return as_index(py::getattr(obj, name, py::none()));
}

} // namespace vexa
