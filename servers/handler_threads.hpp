// The servers' handler threads: one new thread per accepted connection, each started without the
// accept loop waiting for it to run.
//
// The interpreter's Thread.start ends by waiting until the new thread has been scheduled and has
// taken the interpreter lock; on a busy port that wait is several milliseconds, several times the
// accept's own work, and every connection paid it in turn (a port at its cap, which closes an idle
// connection for each new one, pays it for every idle peer ahead of a good request). The thread is
// started here the way Thread.start starts it, without that last wait. These private names of the
// interpreter's threading module are relied on; each is checked by
// tests/test_interpreter_internals.py:
// - threading._limbo and threading._active_limbo_lock: a thread is entered in the registry of
//   threads being started before its start, as Thread.start enters it (the new thread moves itself
//   on from there, and fails if it is missing).
// - Thread._bootstrap: what Thread.start runs on the new thread.
// - threading._shutdown_locks and threading._shutdown_locks_lock: the interpreter's exit waits for
//   every lock in that set. A thread's own lock enters it only once the thread runs, so a lock of
//   ours stands for the handler from its start to its end: the exit still waits for every handler.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The servers' process_request: the connection handled on a new non-daemon thread of its own
// (process_request_thread), not waiting for that thread to be scheduled.
void start_handler_thread(py::object self, py::object request, py::object client_address);

// Waits until every handler thread started so far has ended (the servers' server_close).
void join_handler_threads(py::object self);

} // namespace vexa
