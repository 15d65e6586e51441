/*
 * Puts each connection on a thread of its own and tracks it in two places until it ends: a list
 * kept on the server object, which the join walks, and the threading module's set of locks that
 * the interpreter's exit waits for. One lock per handler links the two: it is taken before the
 * thread starts and freed when the work ends, so a locked lock means a handler not yet done.
 * Entries of ended handlers leave the list at the next start or join.
 */
#include "servers/handler_threads.hpp"

#include "core/scoped.hpp"

namespace vexa {

namespace {

constexpr const char *threads_attr = "_handler_threads";

// Held from the thread's start to the end of its handling.
py::object running_lock() {
    py::object lock = py::module_::import("_thread").attr("allocate_lock")();
    lock.attr("acquire")();
    return lock;
}

void hold_exit_for(const py::object &lock) {
    py::module_ threading = py::module_::import("threading");
    Held registry(threading.attr("_shutdown_locks_lock"));
    threading.attr("_shutdown_locks").attr("add")(lock);
}

void handler_done(const py::object &lock) {
    py::module_ threading = py::module_::import("threading");
    // The release comes first, so a join or an exit already waiting on this lock can go on. The
    // discard below, unlike remove, accepts a lock that is no longer in the set.
    lock.attr("release")();
    Held registry(threading.attr("_shutdown_locks_lock"));
    threading.attr("_shutdown_locks").attr("discard")(lock);
}

// The server's handlers: (thread, running lock) pairs; those whose lock is free have ended.
py::list handler_threads(py::handle self) {
    py::object threads = py::getattr(self, threads_attr, py::none());
    if (threads.is_none()) {
        threads = py::list();
        py::setattr(self, threads_attr, threads);
    }
    return threads;
}

void forget_ended(py::list &threads) {
    py::list running;
    for (py::handle entry : threads)
        if (truthy(entry[py::int_(1)].attr("locked")()))
            running.append(entry);
    // Slice assignment changes the list in place, so the list held by the server is the one
    // pruned.
    threads.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), running);
}

// Thread.start without its final wait for the new thread.
void start_unawaited(const py::object &thread) {
    py::module_ threading = py::module_::import("threading");
    py::object limbo = threading.attr("_limbo");
    {
        Held registry(threading.attr("_active_limbo_lock"));
        set_member(limbo, thread, thread);
    }
    try {
        py::module_::import("_thread").attr("start_new_thread")(thread.attr("_bootstrap"),
                                                                py::tuple());
    } catch (...) {
        Held registry(threading.attr("_active_limbo_lock"));
        // A thread that never ran cannot take itself out of the registry. The default keeps a
        // missing entry from raising a KeyError in place of the start's own error.
        limbo.attr("pop")(thread, py::none());
        throw;
    }
}

} // namespace

void start_handler_thread(py::object self, py::object request, py::object client_address) {
    py::object lock = running_lock();
    py::object work = self.attr("process_request_thread");
    py::object target = py::cpp_function([work, lock, request, client_address]() {
        try {
            work(request, client_address);
        } catch (...) {
            handler_done(lock);
            throw;
        }
        handler_done(lock);
    });
    py::object thread = py::module_::import("threading").attr("Thread")("target"_a = target);
    thread.attr("daemon") = self.attr("daemon_threads");
    py::list threads = handler_threads(self);
    forget_ended(threads);
    threads.append(py::make_tuple(thread, lock));
    // Must precede the start: a quick handler could otherwise discard its lock before it was
    // added, and the finished lock would stay in the set.
    hold_exit_for(lock);
    try {
        start_unawaited(thread);
    } catch (...) {
        threads.attr("pop")();
        handler_done(lock);
        throw;
    }
}

void join_handler_threads(py::object self) {
    py::list threads(handler_threads(self));
    // Walks a copy, since the waits let other threads run and the list may change meanwhile.
    for (py::handle entry : py::list(threads)) {
        py::object lock = entry[py::int_(1)];
        // Thread.join raises RuntimeError on a thread that has not yet marked itself started,
        // which is possible as nobody waited for it. Getting the lock shows that the handler has
        // run; giving it back lets forget_ended see it free.
        lock.attr("acquire")();
        lock.attr("release")();
        entry[py::int_(0)].attr("join")();
    }
    forget_ended(threads);
}

} // namespace vexa
