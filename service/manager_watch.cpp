#include "service/manager_watch.hpp"

#include <atomic>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "core/service_commands.hpp"
#include "service/service_constants.hpp"

namespace vexa {

constexpr const char *msg_manager_ended =
    "Kelvora AI VEXA stops: its manager process ended (exit code {}); it is to be started again";

namespace {

constexpr double manager_reap_wait_s = 5;

// Set on the interpreter's way out, where the process facility shuts the manager down itself, and
// by an orderly stop, which shuts it down too.
std::atomic<bool> exiting{false};

// Readable once the manager process has ended. On the interpreter's way out the thread never takes
// the GIL again: a thread that asks for it then is ended by the interpreter in the middle of C++.
void wait_for_end(int sentinel) {
    PyThreadState *state = PyEval_SaveThread();
    pollfd p{sentinel, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    while (exiting)
        pause();
    PyEval_RestoreThread(state);
}

// The entry is written out before the process ends; its event cannot be queued any more. The
// sentinel is readable as soon as the manager's end begins, before it can be reaped: its exit
// code is known only once it has been waited for.
void end_service(py::handle log, py::handle listener, py::handle manager_process) {
    silently([&] {
        manager_process.attr("join")("timeout"_a = manager_reap_wait_s);
        log_event(log, "fatal", "os", msg_manager_ended, manager_process.attr("exitcode"));
    });
    silently([&] { listener.attr("stop")(); });
    silently([] { restart_service(); });
    py::module_::import("os").attr("_exit")(manager_lost_exit_code);
}

} // namespace

void stop_watching_manager() {
    exiting = true;
}

void watch_manager(ServiceState &s) {
    py::object process = core_attr("manager").attr("_process");
    int sentinel = process.attr("sentinel").cast<int>();
    py::module_::import("atexit").attr("register")(py::cpp_function([] { exiting = true; }));
    py::object watch = py::cpp_function([log = s.log, listener = s.ql, process, sentinel]() {
        wait_for_end(sentinel);
        end_service(log, listener, process);
    });
    py::module_::import("threading")
        .attr("Thread")("target"_a = watch, "name"_a = "manager watch", "daemon"_a = true)
        .attr("start")();
}

} // namespace vexa
