// The image the analysis helpers are forked from.
//
// A helper forked from the service carries the service's whole image: the model library with its
// numeric libraries (hundreds of mappings) and the models' library objects, which no child touches
// now that the kernels read the models natively, but whose page tables every child's fork copies
// and whose mappings its exit tears down. So the helpers are forked from an image process instead:
// forked from the service through the process facility, like the helper was, before the service
// loads its models (start_analysis_image, at start-up), and given the lean form of the server's
// models once the server exists (analysis/lean_models.hpp). It holds the module's state, the
// normaliser warmed, the logger's descriptors and the models' native forms, and, once it has them,
// what a few analyses of its own built (warm_analysis_road); a replacement helper is forked from it
// as lean as the first. A server for which no image was started beforehand (its
// logger is another, or it is a second server) starts its own as it is built: the same road, with
// what the process holds at that time.
//
// The image is single-threaded, never logs nor touches the manager, keeps none of the service's
// descriptors but the standard streams, the logger's and its control channel, and ends with the
// service (or at the end of its control channel). Its helpers are its children: it forks them,
// and it reaps each when the service asks for the helper's end.
//
// Control channel (a datagram socket pair, service <-> image), one order and its reply at a time:
//   'M' debug (1 byte)  with a memory file holding the models' lean form   -> 'K'
//   'H'                 with the helper's end of its control channel        -> 'P' pid (4 bytes)
//   'W' pid (4 bytes)   the helper's exit, waited for                      -> 'E' exit code (4)
//   a failed order                                                          -> 'X' the error's text
#pragma once

#include "core/py_boundary.hpp"

#include <memory>

#include <sys/types.h>

namespace vexa {

struct AnalysisImage;

// Forks the image for the server that `log` will be given (the service calls it before loading
// its models); it waits, without models, until that server claims it.
void start_analysis_image(py::object log);

// The image for a server being built: the one started for its logger if no other server has
// claimed it, else one started now; given the server's models (`_rf`, `_vect`) and `_debug`.
std::shared_ptr<AnalysisImage> claim_analysis_image(py::handle server);

// A new helper forked from the image, running run_analysis_helper on `control`; its pid. Raises
// OSError when the image cannot be reached, TimeoutError when it does not answer in time (both
// lose the image), RuntimeError with the image's error text otherwise.
pid_t fork_helper(AnalysisImage &image, int control);

// Whether an order of the image went unanswered within its limit or found the image gone: it
// takes no order any more (its helpers alive keep serving until the service restarts).
bool image_lost(const AnalysisImage &image);
py::str image_lost_reason(const AnalysisImage &image);

// The image's exit code, None while it runs.
py::object image_exit_code(AnalysisImage &image);

// The exit code of a helper of the image that has ended or is about to (the process facility's
// form: a negative signal number for a killed one); None when the image cannot tell.
py::object helper_exit_code(AnalysisImage &image, pid_t helper);

// Ends the image (its helpers are ended first by their owner). Safe to call more than once.
void end_analysis_image(AnalysisImage &image);

// Registers what runs in every process forked from this one (called at import).
void prepare_analysis_image();

} // namespace vexa
