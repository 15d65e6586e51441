#include "core/process_limits.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/constants.hpp"

namespace vexa {

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void bound_allocator_arenas() {
    ::mallopt(M_ARENA_MAX, allocator_arenas);
}

bool signalled_at_parent_end(int signal, long parent) {
    ::prctl(PR_SET_PDEATHSIG, signal);
    return static_cast<long>(::getppid()) == parent;
}

void end_with_parent(long parent) {
    // The signal comes when the thread that forked this process ends: the module is loaded by the
    // service's main thread, which lives as long as the service. KILL, so that a manager that is
    // stopped (SIGSTOP) ends too: a stopped process takes no other signal until it runs again.
    if (!signalled_at_parent_end(SIGKILL, parent))
        ::_exit(0);
    // One connection to this process per handler thread of the service.
    raise_open_file_limit();
}

} // namespace vexa
