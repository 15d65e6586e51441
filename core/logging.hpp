// log_processing: the one logging call. One log entry, then one event record on q_ec.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Never raises: a failure to log or to queue the record is printed through the interpreter.
void log_processing(py::object log, py::object level, py::object category, py::object description);

// The class of the log file's handler (vexa_core.LogFileHandler): the interpreter's rotating file
// handler, except that a record it cannot write (a full disk, a file system gone read-only) is
// counted instead of printing its traceback on standard error, which would flood the journal
// that often shares the disk. Standard error gets the first failure with its error, then at most
// one line a minute with the number of records lost since the last line, and one when the file is
// written again. Only the log listener's thread writes through it.
py::object make_log_file_handler_class();

} // namespace vexa
