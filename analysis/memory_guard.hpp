// Keeps request analysis from starting while the machine is short of memory.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Available physical memory in whole megabytes, or -1 when it cannot be read (logged).
py::object get_available_memory(py::object log);

// Notes the process-information library's own reading (called at import), so that the kernel's
// figure is read directly only while the library's reading is that one.
void prepare_memory_reading();

// The reading that exceeds min_mem_available, or False: waits while memory is tight, gives up
// when it is short, and asks the service manager for a restart when it is critically low.
py::object check_available_memory(py::object min_mem_available, py::object request_id,
                                  py::object log);

} // namespace vexa
