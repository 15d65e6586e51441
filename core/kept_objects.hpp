// What a process keeps for its whole life: its records (what it learnt about compiled documents,
// the last bundle it read, ...) and the objects of the interpreter it builds once (compiled
// expressions and the like). They are never destroyed, so no Python object is released after the
// interpreter has shut down. Every `kept` getter is called once at import from its folder's
// register function, before any server thread or analysis child exists: a forked child inherits
// them built.
#pragma once

#include "core/py_boundary.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace vexa {

// One T for the life of the process, made the first time it is asked for and never destroyed.
// Declared as a function's static (`static Lifelong<T> record;`): its constructor is constant and
// its destructor trivial, so it needs no guard and nothing runs for it at exit.
template <class T> class Lifelong {
  public:
    constexpr Lifelong() = default;
    Lifelong(const Lifelong &) = delete;
    Lifelong &operator=(const Lifelong &) = delete;

    // A default-made T: making it runs no code of the interpreter, with or without its lock.
    T &get() {
        if (!ready_.load(std::memory_order_acquire))
            std::call_once(once_, [this] { settle([] { return T(); }); });
        return stored();
    }

    // The T that `make` returns, made on first use with the interpreter lock held. `make` may run
    // the interpreter, which lets other threads run: one that asks meanwhile waits for it with the
    // lock given up, so the two never wait for each other (as pybind11's
    // gil_safe_call_once_and_store).
    template <class Make> T &get(Make &&make) {
        if (!ready_.load(std::memory_order_acquire)) {
            py::gil_scoped_release release;
            std::call_once(once_, [&] {
                py::gil_scoped_acquire acquire;
                settle(std::forward<Make>(make));
            });
        }
        return stored();
    }

  private:
    template <class Make> void settle(Make &&make) {
        static_assert(std::is_trivially_destructible_v<Lifelong>, "nothing may run for it at exit");
        ::new (storage_) T(std::forward<Make>(make)());
        ready_.store(true, std::memory_order_release);
    }
    T &stored() { return *std::launder(reinterpret_cast<T *>(storage_)); }

    alignas(T) unsigned char storage_[sizeof(T)] = {};
    std::once_flag once_;
    std::atomic<bool> ready_{false};
};

// Each distinct `make` (a lambda) gets its own storage.
template <class Make> const auto &kept(Make make) {
    static_assert(std::is_class_v<Make>, "pass a lambda: storage is per type of `make`");
    static Lifelong<decltype(make())> storage;
    return storage.get(make);
}

// A member name as a literal, for looking members up without building its text each time.
template <size_t N> struct MemberName {
    consteval MemberName(const char (&text)[N]) {
        for (size_t i = 0; i < N; ++i)
            chars[i] = text[i];
    }
    char chars[N];
};

// The name's interned text, made once per process.
template <MemberName name> py::handle interned() {
    static Lifelong<py::object> text;
    return text.get([] { return checked(PyUnicode_InternFromString(name.chars)); });
}

// `mapping.get(name)` without a new reference, for hot walks over compiled documents: the member
// borrowed from `mapping` (valid while `mapping` holds it), or an empty handle when `mapping`
// lacks it or is no dict. The name is an interned text made once, so no text is built per call.
template <MemberName name> py::handle borrowed_member(py::handle mapping) {
    return borrowed_member(mapping, interned<name>());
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
