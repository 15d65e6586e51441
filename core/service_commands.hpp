// The only code that runs the service manager's `service` command: always from an argument vector,
// never through a shell, waiting for the command with the GIL released (subprocess does that).
#pragma once

#include "core/py_boundary.hpp"

#include <initializer_list>

namespace vexa {

// Runs `service <args...>` and gives its exit status. With `quiet`, its output is discarded.
// A failure to start the command raises the interpreter's error.
int run_service(std::initializer_list<const char *> args, bool quiet);
int run_service(py::list args, bool quiet);

// `service vexa_main restart`: the service manager ends this process and starts a new one; the
// command's own run is all that is waited for, its exit status is not looked at.
void restart_service();

// "nginx-debug" when `service nginx-debug status` exits with 0, otherwise "nginx": the nginx
// service that reloads and restarts address.
const char *nginx_service();

// `service <nginx> <action>` (reload, restart) for the nginx service that answers, logged under
// `category`: a failed status probe (the command then goes to nginx), the command's success or its
// failure to run. `announce`, when given, is logged with the command just before it runs. The
// command's exit status is not looked at: nginx refusing a reload keeps its old configuration
// running and says why in its own log.
void run_nginx_command(const char *action, py::handle log, const char *category,
                       const char *announce = nullptr);

} // namespace vexa
