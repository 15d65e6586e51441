#include "service/logging_frame.hpp"

#include "core/service_commands.hpp"
#include "service/service_constants.hpp"

namespace vexa {

constexpr const char *msg_restart = "Kelvora AI VEXA will be restarted";

void build_logging_frame(ServiceState &s) {
    py::module_ logging = py::module_::import("logging");
    py::module_ queue = py::module_::import("logutils.queue");

    // Unbounded, so that a log call never waits for the disk; forked analysis children put their
    // records on the same queue through the inherited logger.
    s.q_log = mp_context().attr("Queue")(-1);
    s.log_file = rooted(log_file_path);
    // The rotating file handler, with records it cannot write counted rather than each printed.
    s.log_fh = core_attr("LogFileHandler")(s.log_file, "maxBytes"_a = log_max_bytes,
                                           "backupCount"_a = log_backup_count);
    s.formatter = logging.attr("Formatter")(log_format);
    s.log_fh.attr("setFormatter")(s.formatter);
    // The listener's thread is the only writer and rotator of the file.
    s.ql = queue.attr("QueueListener")(s.q_log, s.log_fh);
    s.ql.attr("start")();
    s.log = logging.attr("getLogger")("MAIN");
    s.log.attr("setLevel")(logging.attr("INFO"));
    s.qh = queue.attr("QueueHandler")(s.q_log);
    s.log.attr("addHandler")(s.qh);
}

void flush_log(ServiceState &s) {
    // stop() puts its mark behind every record this process queued and waits for the thread to
    // reach it.
    s.ql.attr("stop")();
    s.ql.attr("start")();
}

void take_down_logging_frame(ServiceState &s) {
    s.log.attr("removeHandler")(s.qh);
    s.ql.attr("stop")();
    s.log_fh.attr("close")();
    s.q_log.attr("close")();
    s.q_log.attr("join_thread")();
}

void restart_procedure(ServiceState &s, const char *level) {
    log_event(s.log, level, "os", py::str(msg_restart));
    wait_seconds(restart_pause);
    restart_service();
}

} // namespace vexa
