#include "core/scoped.hpp"

namespace vexa {

namespace {

// Runs the finisher; while an error is already on its way out, the finisher's own error is
// dropped and the pending one kept intact.
template <class F> void finish_scope(F &&finish, int errors_at_entry) {
    if (std::uncaught_exceptions() == errors_at_entry) {
        finish();
        return;
    }
    py::error_scope keep_pending_error;
    try {
        finish();
    } catch (...) {
    }
}

} // namespace

AtExit::AtExit(std::function<void()> finish)
    : finish_(std::move(finish)), errors_at_entry_(std::uncaught_exceptions()) {}

AtExit::~AtExit() noexcept(false) {
    if (finish_)
        finish_scope(finish_, errors_at_entry_);
}

Released::Released(py::object obj, const char *method)
    : obj_(std::move(obj)), method_(method), errors_at_entry_(std::uncaught_exceptions()) {}

Released::~Released() noexcept(false) {
    if (obj_)
        finish_scope([&] { obj_.attr(method_)(); }, errors_at_entry_);
}

namespace {

// Acquired before the base is built, so a failed acquire releases nothing.
py::object acquired(py::object lock) {
    lock.attr("acquire")();
    return lock;
}

} // namespace

Held::Held(py::object lock) : Released(acquired(std::move(lock)), "release") {}

namespace {

py::object read_with(py::handle path, const char *mode, const char *method) {
    Released file(py::module_::import("builtins").attr("open")(path, mode));
    return file->attr(method)();
}

} // namespace

py::object read_file(py::handle path, const char *mode) {
    return read_with(path, mode, "read");
}

py::list read_lines(py::handle path) {
    return read_with(path, "r", "readlines");
}

} // namespace vexa
