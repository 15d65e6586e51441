/*
 * Runs `service` commands with the interpreter's subprocess.call and logs how nginx commands went.
 * Each run ends in the list overload of run_service, which puts "service" in front of the
 * arguments. run_nginx_command lets nginx_service pick the target, then runs the action; it logs
 * errors of both steps, while the other functions let theirs reach the caller.
 */
#include "core/service_commands.hpp"

namespace vexa {

namespace {

constexpr const char *msg_status_failed =
    "An error occurred while processing nginx-debug service status: {}";
constexpr const char *msg_command_done = "Command \"{}\" completed successfully";
constexpr const char *msg_command_failed = "An error occurred while executing command \"{}\": {}";

} // namespace

int run_service(py::list args, bool quiet) {
    py::object subprocess = py::module_::import("subprocess");
    py::list argv;
    argv.append("service");
    for (py::handle arg : args)
        argv.append(arg);
    py::object status;
    if (quiet)
        status = subprocess.attr("call")(argv, "stdout"_a = subprocess.attr("DEVNULL"),
                                         "stderr"_a = subprocess.attr("DEVNULL"));
    else
        status = subprocess.attr("call")(argv);
    // subprocess gives a negative number for a command killed by a signal.
    return status.cast<int>();
}

int run_service(std::initializer_list<const char *> args, bool quiet) {
    py::list list;
    for (const char *arg : args)
        list.append(arg);
    return run_service(list, quiet);
}

void restart_service() {
    run_service({"vexa_main", "restart"}, false);
}

const char *nginx_service() {
    return run_service({"nginx-debug", "status"}, true) == 0 ? "nginx-debug" : "nginx";
}

void run_nginx_command(const char *action, py::handle log, const char *category,
                       const char *announce) {
    // Stays "nginx" when the probe throws, since the assignment is then not reached.
    const char *service = "nginx";
    if (auto failure = guarded([&] { service = nginx_service(); }))
        log_event(log, "error", category, msg_status_failed, *failure);
    py::str command = format("service {} {}", service, action);
    // One guard spans the announcement, the run and the success line, so an error in any of them
    // is logged as the command's failure.
    auto failure = guarded([&] {
        if (announce)
            log_event(log, "info", category, announce, command);
        run_service({service, action}, true);
        log_event(log, "info", category, msg_command_done, command);
    });
    if (failure)
        log_event(log, "error", category, msg_command_failed, command, *failure);
}

} // namespace vexa
