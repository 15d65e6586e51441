/*
 * Carries a LeanModel through Python as a capsule whose name tells it from any other object.
 * Callers can take its native form or its library object, which is unpickled on first request and
 * then kept.
 */
#include "analysis/model_form.hpp"

namespace vexa {

namespace {

constexpr const char *lean_model_name = "vexa.lean_model";

LeanModel *as_lean(py::handle model) {
    if (!PyCapsule_IsValid(model.ptr(), lean_model_name))
        return nullptr;
    return static_cast<LeanModel *>(PyCapsule_GetPointer(model.ptr(), lean_model_name));
}

} // namespace

void FormReader::short_form() {
    raise_error(PyExc_ValueError, py::str("a lean model form cut short"));
}

py::object lean_model_object(std::unique_ptr<LeanModel> model) {
    // The capsule owns the model from here; its destructor must use the same name, or the pointer
    // lookup fails.
    return py::capsule(model.release(), lean_model_name, [](PyObject *capsule) {
        delete static_cast<LeanModel *>(PyCapsule_GetPointer(capsule, lean_model_name));
    });
}

py::object unpickled(std::string_view form) {
    // The view reads the bytes in place, so they must stay valid during the call.
    return py::module_::import("pickle").attr("loads")(
        py::memoryview::from_memory(form.data(), static_cast<py::ssize_t>(form.size())));
}

// Nullopt means that the model is not a lean one.
std::optional<py::object> lean_native(py::handle model) {
    LeanModel *lean = as_lean(model);
    if (lean == nullptr)
        return std::nullopt;
    return lean->native;
}

py::object library_model(py::handle model) {
    LeanModel *lean = as_lean(model);
    if (lean == nullptr)
        return py::reinterpret_borrow<py::object>(model);
    if (lean->library.is_none())
        lean->library = unpickled(lean->library_form);
    return lean->library;
}

} // namespace vexa
