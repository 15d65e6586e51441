// What the processes of the service ask of the system: enough descriptors, and no process that
// outlives the service.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Raises the open-file soft limit to the hard limit. Each connection a server handles costs
// descriptors, and the common soft limit of 1,024 would make handlers fail long before the
// connection caps are reached. Leaves the limit as it was when the system refuses.
void raise_open_file_limit();

// Runs first in the manager process: it ends when the process that started it ends (the kernel
// signals it), also when that process was killed and could not shut it down. `parent` is the
// starter's process id, to catch a starter that ended before the request took effect.
void end_with_parent(long parent);

} // namespace vexa
