// What the processes of the service ask of the system: enough descriptors, and no process that
// outlives the service.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Raises the open-file soft limit to the hard limit. Each connection a server handles costs
// descriptors, and the common soft limit of 1,024 would make handlers fail long before the
// connection caps are reached. Leaves the limit as it was when the system refuses.
void raise_open_file_limit();

// Holds the C allocator to a few arenas in this process and the processes it forks later. The
// servers start a thread per connection, and the allocator gives threads arenas of their own (up
// to eight per processor), over which freed memory stays spread: the resident memory of the
// service then creeps with the requests served. The interpreter lock lets one thread allocate at
// a time anyway, so a few arenas cost no waiting.
void bound_allocator_arenas();

// Asks the kernel for `signal` when the thread that forked this process ends. False when the
// process `parent` that forked it has ended already: the request came too late to take effect.
bool signalled_at_parent_end(int signal, long parent);

// Runs first in the manager process: it ends when the process that started it ends (the kernel
// signals it), also when that process was killed and could not shut it down. `parent` is the
// starter's process id, to catch a starter that ended before the request took effect.
void end_with_parent(long parent);

} // namespace vexa
