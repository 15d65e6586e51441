// The signals an operator's tools send to a running service, each with a clear outcome:
// - SIGTERM (the service manager's stop) and SIGINT (Ctrl-C): an orderly stop. One entry; the
//   ports stop accepting; the connections being served get a short grace to be answered, and the
//   ML server's close ends the analysis helpers and their image; the log is written out; the
//   manager process is shut down; the process exits with status 0. Whatever still runs after the
//   grace ends with the process (each of the service's processes ends with its parent).
// - SIGHUP (log rotation scripts, reload commands): the service keeps serving and opens its log
//   file again, so that a file renamed or truncated by rotation is replaced; one entry says so. A
//   stop and restart would drop the connections being served at every rotation; the service
//   reads its configuration only at start, so a reload that needs a new configuration is a
//   restart of the service through its manager.
//
// The interpreter's own handler of each signal only writes the signal's number to a pipe (its
// wakeup descriptor), wherever the process is at the time; a thread of its own reads the pipe and
// does the work. So the work never runs in the middle of whatever the main thread was doing (a
// queue's lock held, say), and a stop is seen at once even while the main thread sleeps in a wait
// of its own. Processes forked from the service get the signals' defaults back (SIGINT ignored,
// as the interpreter's handler left it without effect there): a signal sent to an analysis child
// is the child's, never the service's.
#pragma once

#include "service/service_state.hpp"

namespace vexa {

// Installs the handlers and starts the thread that acts on them; the logging frame must exist.
// Called from the main thread. Until the returned guard ends (main leaving), `state` must live.
class SignalWatch {
  public:
    explicit SignalWatch(ServiceState &state);
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;
    // The handlers put back and the thread let go.
    ~SignalWatch();
};

} // namespace vexa
