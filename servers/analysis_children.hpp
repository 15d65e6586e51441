// The analysis children of the ML port, forked ahead of need by helper processes.
//
// Each MLServer starts its helpers (one per few processors, vexa_core.analysis_helpers) as soon
// as it and its models exist, and hands them the requests in turn. The helpers are forked from
// the server's analysis image (analysis_image.hpp), a lean process that holds the module's state
// and the models' lean form but not the model library nor its objects. A helper is
// single-threaded and never logs nor touches the manager; it keeps a few children forked ahead,
// each waiting for one request. A handler hands its connection (the descriptor itself) and the
// request's small values to a helper, with its own connection to the manager lent for the child's
// calls; a waiting child runs ai_processing with them, sends its log records back to the handler
// (never to the log's process queue, see child_records.hpp), reports "returned" and ends at once.
// One process per request, none serving twice. The image keeps none of the service's descriptors
// but those its children log through, so a child holds no port and no connection but its own and
// the lent one; the image and its helpers end with the service, and the children with their helper.
//
// What a child sees: the module's state as it was when the image was forked (in the service, at
// start-up before the models are loaded; otherwise when the server was built), the server's
// models, logger and debug flag as the image was given them when the server was built, plus
// everything it reads through the manager (ns, q_ec, q_dv) as it is when the request runs. So a
// value the service changes in its own memory after the image was forked is invisible to the
// children. Nothing the analysis reads changes that way: the models and the server's attributes
// never change after construction (new models mean a service restart) and the tables that do
// change (false positives, schemas) come through the manager. Keep it so.
//
// The interpreter's process facility offers no public way to do some of what the image, the
// helpers, their children and the manager connections need. These private names are relied on;
// each is checked by tests/test_interpreter_internals.py, and the behaviour behind it by the test
// named:
// - multiprocessing.util._afterfork_registry, keys (order, id, step), and BaseProxy._after_fork:
//   the image drops the shared proxies' after-fork step, so that it takes no manager reference
//   per proxy (borrow_parent_references in analysis_image.cpp; test_servers_faults.py
//   test_connections_leave_nothing_behind_in_the_after_fork_registry).
// - a proxy's _manager: set to None in the image for the same reason.
// - multiprocessing.process._children: the image leaves the facility's registry of children,
//   whose every start() reaps the finished children of other threads, so that only its server
//   reads how it ended (test_servers_ml_children.py test_closed_server_leaves_no_helper).
// - multiprocessing.util._run_finalizers: a child ending through _exit still runs what the
//   process facility would at its exit (flush_before_exit).
// - a process queue's _reader and _writer: the log's pipe ends the image keeps open
//   (test_servers_ml_children.py test_helper_and_children_hold_only_what_they_use).
// - a manager's _process (its sentinel and exit code): the main program's watch on the manager
//   (service/manager_watch.cpp; test_service_end_to_end.py, the manager's end).
// - multiprocessing.managers.BaseProxy._address_to_local: where proxies find their per-thread
//   connection to the manager; the manager's entry is a local of ours, whose connections are kept
//   for the next request thread and lent to a request's child (core/manager_connections.cpp;
//   test_servers_ml.py test_manager_connection_passes_to_the_next_request_thread_never_to_a_child).
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Forks the server's helpers from its analysis image; called at the end of MLServer.__init__, once
// `_rf` and `_vect` are set. The helpers' children read the lean form of these lists by position.
void start_analysis_children(py::handle server);

// Ends the server's helpers (MLServer.server_close, after the handler threads are joined). Safe
// to call more than once and on a server that never got any.
void stop_analysis_children(py::handle server);

// How a request's analysis ended, as far as the handler must act on it.
struct AnalysisEnd {
    enum Kind { returned, failed, timed_out, not_handed } kind;
    // failed: the child's exit code as the process facility gives it (a negative signal number
    // for a killed child), or None when the helper was lost before the child's end was known.
    py::object exitcode = py::none();
    // not_handed: why no helper, not even a new one, could be given the job (the error's text).
    py::object error = py::none();
};

// Runs ai_processing(sock, jdata, vhost, request_id, kw_resp_3, kw_resp_4, ml_vhost,
// rf[model_idx], vect[model_idx], mode, schemas, server._log, server._debug) in a fresh child, rf
// and vect the lean form of the server's `_rf` and `_vect` (analysis/lean_models.hpp), and waits
// for its end, at most `budget` seconds. `values` holds the small values
// (jdata, vhost, request_id, kw_resp_3, kw_resp_4, ml_vhost, model_idx, mode, schemas);
// `output_before` is connection_output(sock) before the hand-over. At the
// time-out the child is ended (TERM, after `grace` seconds KILL) and reaped before this returns.
// A lost helper is logged at level "error" on `log` and replaced; a job that no child took goes
// to the next helper alive while the budget lasts, and is refused after its second failed
// hand-over.
AnalysisEnd analyse_in_child(py::handle server, py::handle sock, py::tuple values,
                             long long output_before, double budget, double grace, py::handle log);

// What a connection has been given so far: a mark taken before the child gets it, then compared
// after its end, so that a child that wrote its line before it died gets no second answer.
long long connection_output(py::handle sock);

// Builds the per-process pieces; called at import, before any thread exists.
void prepare_analysis_children();

} // namespace vexa
