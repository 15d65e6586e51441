#include "analysis/memory_guard.hpp"

#include <optional>

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "core/service_commands.hpp"

namespace vexa {

namespace {

// Below restart_below_mb the service is restarted; up to give_up_below_mb the guard gives up
// at once; from there up to the caller's minimum it waits.
constexpr long restart_below_mb = 512;
constexpr long give_up_below_mb = 1024;
constexpr long failed_reading = -1;
constexpr int last_wait_attempt = 3; // attempts 0..3 wait, so at most five readings per call
constexpr double attempt_pause_s = 3;
constexpr double restart_pause_s = 5;

constexpr const char *msg_low_memory = "Not enough available memory ({} MB) to process request {}";
constexpr const char *msg_give_up =
    "Not enough available memory ({} MB) to process request {}, interrupted";
constexpr const char *msg_waiting =
    "Not enough available memory ({} MB) to process request {}, waiting";
constexpr const char *msg_unreadable =
    "Available memory could not be read to process request {}, interrupted";
constexpr const char *msg_restart = "Kelvora AI ML will be restarted";

void log_os(py::handle log, const char *level, py::handle description) {
    log_event(log, level, "os", description);
}

bool below(py::handle reading, long threshold) {
    return reading < py::int_(threshold);
}

} // namespace

py::object get_available_memory(py::object log) {
    py::object mem_info = py::str("");
    py::object mem_available = py::int_(failed_reading);
    auto failure = guarded([&] {
        mem_info = py::module_::import("psutil").attr("virtual_memory")();
        py::object available = mem_info[py::int_(1)];
        mem_available = py::int_(available / py::int_(1024) / py::int_(1024));
    });
    if (failure) {
        log_os(log, "error",
               format("An error occurred while receiving available memory information: {} ({})",
                      *failure, mem_info));
        mem_available = py::int_(failed_reading);
    }
    return mem_available;
}

py::object check_available_memory(py::object min_mem_available, py::object request_id,
                                  py::object log) {
    std::optional<py::object> decision;
    for (int cnt = 0; !decision; ++cnt) {
        auto failure = guarded([&] {
            // Read through the module so the reading has one seam.
            py::object mem_available = core_attr("get_available_memory")(log);
            // A failed reading says nothing about memory: no restart on account of it.
            if (py_equal(mem_available, py::int_(failed_reading))) {
                log_os(log, "error", format(msg_unreadable, quoted(request_id)));
                decision = py::bool_(false);
                return;
            }
            if (mem_available > min_mem_available) {
                decision = mem_available;
                return;
            }
            if (below(mem_available, restart_below_mb)) {
                log_os(log, "fatal", format(msg_low_memory, mem_available, quoted(request_id)));
                log_os(log, "info", py::str(msg_restart));
                wait_seconds(restart_pause_s);
                restart_service();
            } else if (below(mem_available, give_up_below_mb)) {
                log_os(log, "error", format(msg_give_up, mem_available, quoted(request_id)));
                decision = py::bool_(false);
                return;
            } else {
                log_os(log, "warn", format(msg_waiting, mem_available, quoted(request_id)));
            }
            if (cnt > last_wait_attempt) {
                log_os(log, "error", format(msg_give_up, mem_available, quoted(request_id)));
                decision = py::bool_(false);
                return;
            }
            wait_seconds(attempt_pause_s);
        });
        if (failure) {
            log_os(log, "error",
                   format("An error occurred in check_available_memory: {}", *failure));
            return py::bool_(false);
        }
    }
    return *decision;
}

} // namespace vexa
