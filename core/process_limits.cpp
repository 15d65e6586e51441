#include "core/process_limits.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vexa {

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void end_with_parent(long parent) {
    // The signal comes when the thread that forked this process ends: the module is loaded by the
    // service's main thread, which lives as long as the service.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (static_cast<long>(::getppid()) != parent)
        ::_exit(0);
    // One connection to this process per handler thread of the service.
    raise_open_file_limit();
}

} // namespace vexa
