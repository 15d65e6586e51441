// The seam between the service's C++ code and the interpreter: text conversion,
// error guards with the interpreter's semantics, module-attribute access, logging and waits.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

namespace vexa {

// An attribute of the vexa_core module, read when used: routines see the module state
// (queues, ns, limits, neighbour routines) the way tests and other routines see it.
py::object core_attr(const char *name);

// Text as code points. A str may hold lone surrogates; these survive both directions.
std::u32string to_u32(py::handle text);
py::str from_u32(const std::u32string &text);
py::str from_u32(const char32_t *data, size_t size);

// The text that Python's str(e) gives for the error (not pybind11's what(), which prefixes the
// type).
py::str error_text(const py::error_already_set &e);

// The ordinary error f raised (what `except Exception as e` binds), or an empty object when f
// succeeded. KeyboardInterrupt, SystemExit and other BaseExceptions pass through, so a time limit
// that works by raising one still works. The one catch ladder: guarded and silently are built on
// it.
template <class F> py::object caught(F &&f) {
    try {
        std::forward<F>(f)();
        return py::object();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return e.value();
    } catch (const py::builtin_exception &e) {
        e.set_error();
        return py::error_already_set().value();
    } catch (const std::exception &e) {
        return py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
    }
}

// Runs f as `try: f() except Exception as e:` would: nullopt when f succeeded, str(e) when it
// raised an ordinary error. A failure that must be ignored says so with silently.
template <class F> [[nodiscard]] std::optional<py::str> guarded(F &&f) {
    py::object error = caught(std::forward<F>(f));
    if (!error)
        return std::nullopt;
    return py::str(error);
}

// `try: f() except Exception: pass`, said out loud.
template <class F> void silently(F &&f) {
    (void)caught(std::forward<F>(f));
}

// A new reference from the C API: stolen, or the pending error raised when it is null.
py::object checked(PyObject *new_reference);

// `raise type(value)` / `raise type` with a ready value: the interpreter's error, thrown.
[[noreturn]] void raise_error(py::handle type, py::handle value);

// The OSError of the current errno, as the interpreter raises it: errno and its text.
[[noreturn]] void raise_from_errno();

// The interpreter's truth test, bool(value); an error raised by the value's own test propagates.
bool truthy(py::handle value);

// The interpreter's `a == b` (`a != b`, `a >= b`, ... with op): the comparison's own result, then
// its truth. Unlike PyObject_RichCompareBool there is no shortcut for identical objects.
bool py_compare(py::handle a, py::handle b, int op);
inline bool py_equal(py::handle a, py::handle b) {
    return py_compare(a, b, Py_EQ);
}
inline bool py_equal(py::handle a, const char *text) {
    return py_equal(a, py::str(text));
}

// `a <op> b`: the comparison's own result, not its truth (a Series stays one).
py::object compare(py::handle a, py::handle b, int op);

// `name in container` (PySequence_Contains: names of a mapping, elements of a list, substrings of
// a text, the interpreter's error on anything else).
bool has_member(py::handle container, py::handle name);
inline bool has_member(py::handle container, const char *name) {
    return has_member(container, py::str(name));
}

// `mapping[name]`, `mapping[name] = value`, `del mapping[name]`: subscription, failing with the
// interpreter's own error on anything that does not hold the name.
py::object member(py::handle mapping, py::handle name);
inline py::object member(py::handle mapping, const char *name) {
    return member(mapping, py::str(name));
}
void set_member(py::handle mapping, py::handle name, py::handle value);
inline void set_member(py::handle mapping, const char *name, py::handle value) {
    set_member(mapping, py::str(name), value);
}
void remove_member(py::handle mapping, py::handle name);
inline void remove_member(py::handle mapping, const char *name) {
    remove_member(mapping, py::str(name));
}
// `if name in mapping: del mapping[name]`; the member test itself may fail (a number).
void discard_member(py::handle mapping, const char *name);

// `mapping.get(name)` when `mapping` is a dict, else None: a schema object may lack the member or
// be no mapping at all. A name that cannot be hashed fails as the lookup would.
py::object member_or_none(py::handle mapping, py::handle name);
inline py::object member_or_none(py::handle mapping, const char *name) {
    return member_or_none(mapping, py::str(name));
}

// `mapping.get(name, fallback)` on any mapping: a dict read directly, any other (os.environ, a
// weak-keyed mapping, a manager's dict proxy) through its own get. Unlike member_or_none it does
// not stand in for a missing mapping: what has no get fails as the call would.
py::object member_or(py::handle mapping, py::handle name, py::handle fallback);
inline py::object member_or(py::handle mapping, const char *name, py::handle fallback) {
    return member_or(mapping, py::str(name), fallback);
}

// `mapping.get(name)` without a new reference: the member borrowed from `mapping`, or an empty
// handle when it lacks the name or is no dict (an empty handle included, so that look-ups chain).
// core/kept_objects.hpp names it by a literal.
py::handle borrowed_member(py::handle mapping, py::handle name);

// `list.append(value)` on a list held by handle (py::list has its own append).
void append(py::handle list, py::handle value);

// `text in (name, ...)`: the interpreter's == against each name in turn.
bool is_one_of(py::handle text, std::initializer_list<const char *> names);

// A mapping holding a's members in a's order, then b's members that a lacks; a name in both
// takes b's value at a's place. Both sides must be mappings, as for {**a, **b}.
py::dict merge_mappings(py::handle a, py::handle b);

// `sequence[start:]`.
py::object slice_from(py::handle sequence, Py_ssize_t start);

// text.startswith(prefix) and text.endswith(suffix) through the value's own method, so a non-text
// fails as it would.
bool starts_with(py::handle text, py::handle prefix);
inline bool starts_with(py::handle text, const char *prefix) {
    return starts_with(text, py::str(prefix));
}
bool ends_with(py::handle text, py::handle suffix);
inline bool ends_with(py::handle text, const char *suffix) {
    return ends_with(text, py::str(suffix));
}

// "{}"-placeholders filled with str() of the values, exactly as str.format does it.
template <class... Args> py::str format(const char *tmpl, Args &&...args) {
    return py::str(tmpl).attr("format")(std::forward<Args>(args)...);
}

// The one logging call (log_processing), looked up on the module like any neighbour routine.
void log_event(py::handle log, const char *level, const char *category, py::handle description);

// The same call with the message's "{}" placeholders filled in order (str.format).
template <class... Args>
void log_event(py::handle log, const char *level, const char *category, const char *tmpl,
               Args &&...args) {
    log_event(log, level, category, format(tmpl, std::forward<Args>(args)...));
}

// Sleeps for the service's own waits (retries, polls, pauses) with the GIL released. Every such
// wait goes through here so that tests can shorten them all through vexa_core.wait_scale.
void wait_seconds(double seconds);

// A wait of the service that is not a sleep (a time limit, a join, a receive deadline), scaled the
// same way: seconds * vexa_core.wait_scale.
double scaled(double seconds);

// The process context of the service. Children are forked on purpose: they inherit the module's
// shared objects (queues, semaphore, lock, namespace proxy) and its read-only C++ state.
py::object mp_context();

// Long work done with the interpreter lock held (walks of large compiled documents) calls this
// often: every few milliseconds of holding, the lock is given up for a moment, so that the other
// threads of the process (the request handlers) never wait long for it. Cheap when called in a
// tight loop; the caller must hold the lock and keep no borrowed object that another thread may
// free meanwhile.
void let_others_run();

// Deep input never drives unbounded recursion; past this depth a walk fails like the interpreter.
inline constexpr int max_nesting_depth = 900;

} // namespace vexa
