#include "core/logging.hpp"

#include <chrono>
#include <ctime>

#include "core/constants.hpp"
#include "core/py_classes.hpp"

namespace vexa {

constexpr const char *msg_queue_failed = "An error occurred while storing event to queue: {}";
constexpr const char *msg_log_write_failed =
    "The log file {} cannot be written: {}; the records lost are counted and reported here at most "
    "once a minute";
constexpr const char *msg_log_records_lost = "{} more log record(s) could not be written to {}: {}";
constexpr const char *msg_log_resumed =
    "The log file {} is written again; {} log record(s) could not be written since the last report";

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
        py::module_::import("builtins").attr("print")(format(msg_queue_failed, *failure));
}

namespace {

// The handler's own state, kept on the instance: whether records are failing now, how many were
// lost since the last line, when the last line was written (monotonic seconds, None before the
// first), and whether the record being written failed.
constexpr const char *failing_attr = "_write_failing";
constexpr const char *lost_attr = "_records_lost";
constexpr const char *last_line_attr = "_last_failure_line";
constexpr const char *record_failed_attr = "_record_failed";

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A line may be written when none was in the last minute.
bool line_due(py::handle self, double now) {
    py::object last = self.attr(last_line_attr);
    return last.is_none() || now - last.cast<double>() >= scaled(log_failure_report_interval_s);
}

// On the interpreter's standard error as it is now; nothing when there is none or it fails too.
void report(py::handle self, double now, const py::str &line) {
    py::setattr(self, last_line_attr, py::float_(now));
    py::setattr(self, lost_attr, py::int_(0));
    silently([&] {
        py::object stderr_ = py::module_::import("sys").attr("stderr");
        if (stderr_.is_none())
            return;
        stderr_.attr("write")(line + py::str("\n"));
        stderr_.attr("flush")();
    });
}

// Called by emit, inside the handling of the write's error.
void count_write_failure(py::object self, py::object /*record*/) {
    py::object error = py::module_::import("sys").attr("exc_info")()[py::int_(1)];
    py::str text = error.is_none() ? py::str("") : py::str(error);
    py::setattr(self, record_failed_attr, py::bool_(true));
    py::setattr(self, lost_attr, py::int_(self.attr(lost_attr).cast<long long>() + 1));
    bool first = !truthy(self.attr(failing_attr));
    py::setattr(self, failing_attr, py::bool_(true));
    double now = monotonic_now();
    if (!line_due(self, now))
        return;
    py::object file = self.attr("baseFilename");
    if (first)
        report(self, now, format(msg_log_write_failed, file, text));
    else
        report(self, now, format(msg_log_records_lost, self.attr(lost_attr), file, text));
}

void emit_counted(py::object self, py::object record) {
    py::setattr(self, record_failed_attr, py::bool_(false));
    py::module_::import("logging.handlers").attr("RotatingFileHandler").attr("emit")(self, record);
    if (truthy(self.attr(record_failed_attr)) || !truthy(self.attr(failing_attr)))
        return;
    // Written again: said once the minute since the last line has passed, with what was lost.
    double now = monotonic_now();
    if (!line_due(self, now))
        return;
    py::object lost = self.attr(lost_attr);
    py::setattr(self, failing_attr, py::bool_(false));
    report(self, now, format(msg_log_resumed, self.attr("baseFilename"), lost));
}

} // namespace

py::object make_log_file_handler_class() {
    py::dict attrs;
    attrs[failing_attr] = false;
    attrs[lost_attr] = 0;
    attrs[last_line_attr] = py::none();
    attrs[record_failed_attr] = false;
    py::object cls = make_class(
        "vexa_core", "LogFileHandler",
        py::make_tuple(py::module_::import("logging.handlers").attr("RotatingFileHandler")), attrs);
    def_method(cls, "emit", &emit_counted, "record"_a);
    def_method(cls, "handleError", &count_write_failure, "record"_a);
    return cls;
}

} // namespace vexa
