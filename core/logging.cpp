#include "core/logging.hpp"

#include <ctime>

namespace vexa {

namespace {

const char *entry_operation(py::handle level) {
    // Exact, case-sensitive comparison: "WARN" or "warning" are info entries.
    if (py_equal(level, "warn"))
        return "warning";
    if (py_equal(level, "error") || py_equal(level, "fatal"))
        return "error";
    return "info";
}

} // namespace

void log_processing(py::object log, py::object level, py::object category, py::object description) {
    auto failure = guarded([&] {
        log.attr(entry_operation(level))(description);
        py::dict record;
        record["agent"] = "vexa";
        record["level"] = level;
        record["category"] = category;
        record["timestamp"] = static_cast<long long>(std::time(nullptr));
        record["description"] = description;
        core_attr("q_ec").attr("put")(record);
    });
    // The interpreter's own print: with no standard output (sys.stdout is None) it writes
    // nothing and returns, where pybind11's print would raise out of the one call that must not.
    if (failure)
        py::module_::import("builtins")
            .attr("print")(format("An error occurred while storing event to queue: {}", *failure));
}

} // namespace vexa
