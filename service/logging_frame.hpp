// The logging frame of main (queue, rotating log file, listener thread, logger "MAIN") and the
// restart procedure that several phases use.
#pragma once

#include "service/service_state.hpp"

namespace vexa {

// Builds the frame in its order. Nothing here is guarded: without a log file the service cannot
// say anything, so the error ends main before anything is logged.
void build_logging_frame(ServiceState &state);

// Writes out every record queued so far: the listener stops (after the records before its stop
// mark) and starts anew, so threads that outlive main keep logging.
void flush_log(ServiceState &state);

} // namespace vexa
