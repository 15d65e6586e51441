// The analysis children of the ML port, forked ahead of need by a helper process.
//
// Each MLServer forks one helper as soon as it and its models exist. The helper is single-
// threaded and never logs nor touches the manager; it keeps a few children forked ahead, each
// waiting for one request. A handler hands its connection (the descriptor itself) and the
// request's small values to the helper; a waiting child runs ai_processing with them, reports
// "returned" and ends at once. One process per request, none serving twice. The helper keeps none
// of the service's descriptors but those its children log through, so a child holds no port and
// no connection but its own; the helper ends with the service, and its children with it.
//
// What a child sees: the server's models and attributes and the module's state as they were when
// the helper was forked, plus everything it reads through the manager (ns, q_ec, q_dv) as it is
// when the request runs. So a value the service changes in its own memory after the helper was
// forked is invisible to the children. Nothing the analysis reads changes that way: the models and
// the server's attributes never change after construction (new models mean a service restart) and
// the tables that do change (false positives, schemas) come through the manager. Keep it so.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Forks the server's helper; called at the end of MLServer.__init__, once `_rf` and `_vect` are
// set. The helper's children read their models from these lists by position.
void start_analysis_children(py::handle server);

// Ends the server's helper (MLServer.server_close, after the handler threads are joined). Safe to
// call more than once and on a server that never got one.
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
// server._rf[model_idx], server._vect[model_idx], mode, schemas, server._log, server._debug) in
// a fresh child and waits for its end, at most `budget` seconds. `values` holds the small values
// (jdata, vhost, request_id, kw_resp_3, kw_resp_4, ml_vhost, model_idx, mode, schemas). At the
// time-out the child is ended (TERM, after `grace` seconds KILL) and reaped before this returns.
// A lost helper is logged at level "error" on `log` and replaced; a job that no child took goes
// to the new helper while the budget lasts.
AnalysisEnd analyse_in_child(py::handle server, py::handle sock, py::tuple values, double budget,
                             double grace, py::handle log);

// What a connection has been given so far: a mark taken before the child gets it, then compared
// after its end, so that a child that wrote its line before it died gets no second answer.
long long connection_output(py::handle sock);

// Builds the per-process pieces; called at import, before any thread exists.
void prepare_analysis_children();

} // namespace vexa
