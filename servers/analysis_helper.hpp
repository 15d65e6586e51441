// The helper process of the analysis children and the wire between it, its children and the
// handlers (see analysis_children.hpp for the whole picture).
//
// Control channel (a datagram socket pair, service <-> helper), one message per datagram:
//   'J' job id (8 bytes)                with three or four descriptors: the connection, the job's
//                                       channel, its record channel and, when the handler lent
//                                       one, its connection to the manager
//   'T' job id, grace in seconds (8+8)  end that job's child: TERM, after the grace KILL
// Job channel (a stream socket pair per request, the handler's end <-> helper and child):
//   handler -> child:  length (8 bytes), then the pickled small values
//   helper -> handler: 'S' pid (4 bytes)   the child that took the job
//   helper -> handler: 'E' exit code (4)   the child was reaped (or the job was dropped unrun)
// Record channel (a stream socket pair per request, child -> handler; see child_records.hpp): the
// child's log records, then 'R' once ai_processing has returned and the connection is closed.
// A helper that is gone shows as the end of the job channel without 'E'.
#pragma once

#include "core/py_boundary.hpp"
#include "servers/child_records.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace vexa {

inline constexpr char wire_job = 'J';
inline constexpr char wire_end = 'T';
inline constexpr char wire_started = 'S';
inline constexpr char wire_exit = 'E';

// The helper's life, in the process forked for it from the analysis image (analysis_image.hpp):
// keeps children forked ahead and hands them the jobs that arrive on `control`; each child runs
// ai_processing with the models of `view` (`_rf`, `_vect`, `_log`, `_debug`). Ends the process
// when the service's end of `control` is closed or `service_watch` shows the service's end (-1:
// not watched); its children end with it.
[[noreturn]] void run_analysis_helper(py::object view, int control, int service_watch);

// What the analysis image does first, in the process forked for it: closes every descriptor but
// the standard streams, `keep` and those `log` writes through; the service's watch (readable once
// the service `service` has ended, -1 where the system cannot watch a process); the pieces the
// first analysis would otherwise build in each child.
void close_inherited_descriptors(int keep, py::handle log);
int watch_service(pid_t service);
void warm_first_analysis();

// In the image, once it has the models' lean form (`view`, as run_analysis_helper takes it): what
// every child's job reads, looked up now (see JobRoad in the .cpp), and the log's process queues
// replaced by the record channel a child sets for its job.
void prepare_job_road(py::handle view);

// In the image, once it has the job road and before it settles for its forks: a few requests
// analysed as a child would analyse them, so that what the first analysis builds and touches (the
// interpreter's type caches and interned names, the allocator's arenas, the normaliser's and the
// kernels' first-use pieces) exists before any child shares it. The warm-up reaches neither the
// manager nor the log: its records go to a logger of its own without output, and the manager's
// objects are replaced by local sinks while it runs. It runs the module's own analysis, and only
// while the routines that analysis calls are those the module had at import (a stand-in put in
// place of one may do anything); a failure only leaves the image colder.
void warm_analysis_road();

// What the module held at import, kept for warm_analysis_road (called at the end of the module's
// registration).
void remember_module_at_import(py::module_ m);

// The manager's objects that every process of the service shares through the module.
inline constexpr std::array<const char *, 3> manager_objects{"ns", "q_ec", "q_dv"};

// A tag and a number (4 bytes): the helper's reports on a job channel and the image's replies.
std::string tagged_number(char tag, std::int32_t value);

// The exit code of a process waited for, in the process facility's form: a negative signal number
// for a killed one.
std::int32_t exit_code(int status);

} // namespace vexa
