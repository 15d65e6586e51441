// log_processing: the one logging call. One log entry, then one event record on q_ec.
#include <ctime>

#include "core/py_boundary.hpp"
#include "core/registry.hpp"

namespace vexa {

namespace {

const char *entry_operation(py::handle level) {
    // Exact, case-sensitive comparison: "WARN" or "warning" are info entries.
    if (level.equal(py::str("warn")))
        return "warning";
    if (level.equal(py::str("error")) || level.equal(py::str("fatal")))
        return "error";
    return "info";
}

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
    // The interpreter's print writes nothing, rather than raising, when the process has no
    // standard output (sys.stdout is None); pybind11's print would raise there.
    if (failure)
        py::module_::import("builtins")
            .attr("print")(format("An error occurred while storing event to queue: {}", *failure));
}

} // namespace

void register_logging(py::module_ &m) {
    m.def("log_processing", &log_processing, py::arg("log"), py::arg("level"), py::arg("category"),
          py::arg("description"));
}

} // namespace vexa
