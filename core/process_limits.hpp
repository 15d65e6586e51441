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

// Places the interpreter's object arenas side by side in large stretches of address space aligned
// to huge pages, where the system would scatter them over as many small mappings. Each mapping is
// paid at every fork and exit of the processes forked once per request, and only memory laid out
// so can be mapped with huge pages (below). Objects made before the call stay where they are.
void gather_object_arenas();

// Maps with huge pages the stretches of this process's anonymous memory that are resident already,
// in the 2 MB units the kernel can map so. A fork copies one entry for such a unit where it copies
// 512 for small pages, and an exit frees one: the analysis image and its helpers, forked once per
// request, do this after they have settled. Only units mostly resident are taken, so the memory
// hardly grows; a kernel that cannot do it leaves the memory as it was.
void map_resident_memory_with_huge_pages();

// Asks the kernel for `signal` when the thread that forked this process ends. False when the
// process `parent` that forked it has ended already: the request came too late to take effect.
bool signalled_at_parent_end(int signal, long parent);

// Runs first in the manager process: it ends when the process that started it ends (the kernel
// signals it), also when that process was killed and could not shut it down. `parent` is the
// starter's process id, to catch a starter that ended before the request took effect.
void end_with_parent(long parent);

} // namespace vexa
