// Work that must happen however a scope ends: a file closed, a permit or lock released, a child
// process ended, a temporary file removed.
#pragma once

#include "core/py_boundary.hpp"

#include <exception>
#include <functional>

namespace vexa {

// Runs `finish` when the scope ends. On the way out of an error, the finisher's own failure is
// dropped (the first error is the one reported, as `with` does); on a normal exit it propagates.
class AtExit {
  public:
    explicit AtExit(std::function<void()> finish);
    AtExit(const AtExit &) = delete;
    AtExit &operator=(const AtExit &) = delete;
    ~AtExit() noexcept(false);
    // Nothing is done at the end of the scope any more.
    void dismiss() { finish_ = nullptr; }

  private:
    std::function<void()> finish_;
    int errors_at_entry_;
};

// Calls obj.<method>() when the scope ends (close, release, terminate, ...).
class Released {
  public:
    explicit Released(py::object obj, const char *method = "close");
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;
    ~Released() noexcept(false);
    py::object &operator*() { return obj_; }
    py::object *operator->() { return &obj_; }

  private:
    py::object obj_;
    const char *method_;
    int errors_at_entry_;
};

// The lock's or semaphore's own acquire (it releases the GIL while it waits); release at scope end.
class Held : public Released {
  public:
    explicit Held(py::object lock);
};

// The whole content of a file, opened with the interpreter's open(path, mode): text in the
// platform's default encoding for "r", bytes for "rb". The file is closed however the read ends;
// the read's own error is the one reported.
py::object read_file(py::handle path, const char *mode = "r");

// The same file's lines, as its own readlines() gives them.
py::list read_lines(py::handle path);

} // namespace vexa
