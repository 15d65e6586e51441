#include "analysis/memory_guard.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/failure_text.hpp"
#include "core/kept_objects.hpp"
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

// The process-information library's own reading, as it was when this module was imported.
const py::object &library_reading() {
    return kept([] { return py::object(py::module_::import("psutil").attr("virtual_memory")); });
}

// The meminfo values the library's reading needs (in kB), each found once and parsed whole.
struct MemInfo {
    std::optional<std::uint64_t> total, free, available, buffers, cached, shared, active, inactive;
};

bool parse_line(const char *line, MemInfo &m) {
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr)
        return false;
    std::string name(line, static_cast<std::size_t>(colon - line));
    std::optional<std::uint64_t> *field = name == "MemTotal"       ? &m.total
                                          : name == "MemFree"      ? &m.free
                                          : name == "MemAvailable" ? &m.available
                                          : name == "Buffers"      ? &m.buffers
                                          : name == "Cached"       ? &m.cached
                                          : name == "Shmem"        ? &m.shared
                                          : name == "Active"       ? &m.active
                                          : name == "Inactive"     ? &m.inactive
                                                                   : nullptr;
    if (field == nullptr)
        return true;
    unsigned long long value = 0;
    char unit[8] = {};
    int got = std::sscanf(colon + 1, " %20llu %7s", &value, unit);
    if (field->has_value() || got < 1 || (got == 2 && std::strcmp(unit, "kB") != 0) ||
        value > (UINT64_MAX >> 20))
        return false;
    *field = value;
    return true;
}

// Available memory in bytes, read from the kernel directly where that gives the library's exact
// value: on Linux, while the library's reading is its own, and while
// the kernel gives every figure the library asks for and an estimate above zero (otherwise the
// library estimates or warns itself). Nullopt where the library is to be asked.
std::optional<std::uint64_t> kernel_available_bytes() {
#ifdef __linux__
    py::module_ psutil = py::module_::import("psutil");
    py::object procfs = py::getattr(psutil, "PROCFS_PATH", py::none());
    if (!py::object(psutil.attr("virtual_memory")).is(library_reading()) ||
        !PyUnicode_CheckExact(procfs.ptr()))
        return std::nullopt;
    // Where the library reads it: its proc file system setting, normally /proc.
    std::string path = procfs.cast<std::string>() + "/meminfo";
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return std::nullopt;
    MemInfo m;
    bool ok = true;
    char line[256];
    while (ok && std::fgets(line, sizeof(line), f) != nullptr)
        ok = parse_line(line, m);
    std::fclose(f);
    if (!ok || !m.total || !m.free || !m.available || *m.available == 0 || !m.buffers ||
        !m.cached || !m.shared || !m.active || !m.inactive)
        return std::nullopt;
    // An estimate above the total is a container's distorted view: the library then gives free.
    std::uint64_t available = *m.available > *m.total ? *m.free : *m.available;
    return available * 1024;
#else
    return std::nullopt;
#endif
}

} // namespace

void prepare_memory_reading() {
    silently([] { (void)library_reading(); });
}

py::object get_available_memory(py::object log) {
    std::optional<std::uint64_t> bytes;
    silently([&] { bytes = kernel_available_bytes(); });
    // Whole megabytes: the library's two divisions by 1024 are exact in double precision.
    if (bytes)
        return py::int_(*bytes >> 20);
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
