#include "core/service_commands.hpp"

namespace vexa {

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

} // namespace vexa
