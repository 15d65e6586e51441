// A lock shared by the service's processes that is released with its holder: a process killed
// while it holds the lock (the kernel's out-of-memory killer, an operator, the service ending an
// analysis child past its budget) leaves it free for the next one instead of held for good, as
// the interpreter's process locks would.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Binds the class ProcessLock (acquire(blocking=True, timeout=-1), release(), the with-statement)
// into core;
// an instance made before a fork is shared with the forked processes.
void register_process_lock(py::module_ &m);

} // namespace vexa
