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

// Takes the frame down again: the logger loses its handler, the listener writes out what is queued
// and ends, the file and the queue are closed. Only a caller that runs main's phases more than once
// in a process (the tests) needs it.
void take_down_logging_frame(ServiceState &state);

} // namespace vexa
