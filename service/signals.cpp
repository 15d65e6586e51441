#include "service/signals.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/scoped.hpp"
#include "service/manager_watch.hpp"
#include "service/service_constants.hpp"

namespace vexa {

constexpr const char *msg_stopping = "Kelvora AI VEXA stops: {} received";
constexpr const char *msg_log_reopened =
    "Kelvora AI VEXA received SIGHUP: the log file has been opened again; serving goes on";

namespace {

constexpr int watched[] = {SIGTERM, SIGINT, SIGHUP};

// The state of main while it runs, read by the watch thread with the interpreter lock held.
ServiceState *watched_state = nullptr;
int wakeup_write = -1;
// Set on the interpreter's way out: the thread then never takes the interpreter lock again.
std::atomic<bool> exiting{false};

const char *signal_name(int signum) {
    switch (signum) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "SIGHUP";
    }
}

// Every record written out, under the handler's own lock; the file is opened again by the
// handler itself on the next record, so a failure to open it is counted like a failed write.
void reopen_log(ServiceState &s) {
    {
        Held writing(s.log_fh);
        py::object stream = s.log_fh.attr("stream");
        if (!stream.is_none())
            silently([&] { stream.attr("close")(); });
        s.log_fh.attr("stream") = py::none();
    }
    log_event(s.log, "info", "os", py::str(msg_log_reopened));
}

// Stops accepting on every port, then closes each server: the ML server's close waits for the
// connections it serves and ends the analysis helpers and their image.
void close_servers(ServiceState &s) {
    py::object servers[] = {s.ml_server, s.openapi_server, s.mgmt_server};
    for (py::object &server : servers)
        if (server && !server.is_none())
            silently([&] { server.attr("shutdown")(); });
    for (py::object &server : servers)
        if (server && !server.is_none())
            silently([&] { server.attr("server_close")(); });
}

[[noreturn]] void stop_service(ServiceState &s, int signum) {
    // The manager's end is ours from here: no entry and no restart order for it.
    stop_watching_manager();
    silently([&] { log_event(s.log, "info", "os", msg_stopping, py::str(signal_name(signum))); });
    silently([&] {
        // On a thread of its own, so that a server still starting (or a connection that does not
        // end) holds the stop no longer than the grace.
        py::object closing =
            py::module_::import("threading")
                .attr("Thread")("target"_a = py::cpp_function([&s] { close_servers(s); }),
                                "name"_a = "orderly stop", "daemon"_a = true);
        closing.attr("start")();
        closing.attr("join")(scaled(stop_grace_s));
    });
    silently([&] { s.ql.attr("stop")(); });
    silently([] { core_attr("manager").attr("shutdown")(); });
    silently([] {
        py::module_ sys = py::module_::import("sys");
        for (const char *stream : {"stdout", "stderr"})
            if (!sys.attr(stream).is_none())
                sys.attr(stream).attr("flush")();
    });
    py::module_::import("os").attr("_exit")(0);
    std::abort(); // not reached
}

void act_on(int signum) {
    if (watched_state == nullptr)
        return;
    if (signum == SIGHUP) {
        silently([] { reopen_log(*watched_state); });
        return;
    }
    if (signum == SIGTERM || signum == SIGINT)
        stop_service(*watched_state, signum);
}

// Reads the signal numbers the handlers write, until the pipe's writing end is closed.
void watch(int wakeup_read) {
    for (;;) {
        unsigned char signum = 0;
        ssize_t got;
        {
            py::gil_scoped_release nogil;
            do
                got = ::read(wakeup_read, &signum, 1);
            while (got < 0 && errno == EINTR);
            while (exiting)
                ::pause();
        }
        if (got <= 0)
            break;
        act_on(signum);
    }
    ::close(wakeup_read);
}

// In a process forked from the service: the signals' defaults, and no wakeup descriptor. The
// forking thread is the new process's main thread, so the interpreter lets it set them.
void defaults_in_child() {
    py::module_ signal = py::module_::import("signal");
    signal.attr("set_wakeup_fd")(-1);
    signal.attr("signal")(SIGTERM, signal.attr("SIG_DFL"));
    signal.attr("signal")(SIGHUP, signal.attr("SIG_DFL"));
    signal.attr("signal")(SIGINT, signal.attr("SIG_IGN"));
}

} // namespace

SignalWatch::SignalWatch(ServiceState &state) {
    // Only the main thread may install handlers; main run elsewhere (a test) keeps the defaults.
    py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")()))
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0)
        raise_error(PyExc_OSError, py::make_tuple(errno, "pipe"));
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    watched_state = &state;
    wakeup_write = ends[1];
    py::module_ os = py::module_::import("os");
    py::module_ signal = py::module_::import("signal");
    static bool registered = false;
    if (!registered) {
        registered = true;
        os.attr("register_at_fork")("after_in_child"_a = py::cpp_function(&defaults_in_child));
        py::module_::import("atexit").attr("register")(py::cpp_function([] { exiting = true; }));
    }
    threading
        .attr("Thread")("target"_a = py::cpp_function([read = ends[0]] { watch(read); }),
                        "name"_a = "signal watch", "daemon"_a = true)
        .attr("start")();
    signal.attr("set_wakeup_fd")(wakeup_write, "warn_on_full_buffer"_a = false);
    // The handler itself has nothing to do: the number on the wakeup descriptor is the message.
    py::object nothing = py::cpp_function([](py::object, py::object) {});
    for (int signum : watched)
        signal.attr("signal")(signum, nothing);
}

SignalWatch::~SignalWatch() {
    if (wakeup_write < 0)
        return;
    silently([] {
        py::module_ signal = py::module_::import("signal");
        signal.attr("signal")(SIGTERM, signal.attr("SIG_DFL"));
        signal.attr("signal")(SIGHUP, signal.attr("SIG_DFL"));
        signal.attr("signal")(SIGINT, signal.attr("default_int_handler"));
        signal.attr("set_wakeup_fd")(-1);
    });
    watched_state = nullptr;
    ::close(wakeup_write); // the watch reads the end and lets go
    wakeup_write = -1;
}

} // namespace vexa
