// The log records of an analysis child, carried to the service over a channel of the child's own.
//
// The service's log goes through a process queue that its listener thread writes out. A writer of
// such a queue holds a lock shared by every process while it writes a record to the queue's pipe,
// and a writer killed meanwhile keeps that lock for good: from then on nobody logs. So a child
// never writes to the queue itself. Each job has a record channel (a stream socket pair, the child
// its only writer, the handler's thread its reader), and in the child every process queue that
// the server's logger puts on is replaced by that channel. The handler puts each whole record on
// the same queue in the service process: the listener gets the records it got before, in the
// child's order. A record cut off by the child's end never arrives whole, and is dropped.
//
// Record channel, one way (child -> handler):
//   'L' queue position (4 bytes), length (8), the pickled record   a record for the position-th
//                                                                  process queue of the logger
//   'R'                                                            ai_processing returned, the
//                                                                  connection is closed
#pragma once

#include "core/py_boundary.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace vexa {

inline constexpr char wire_record = 'L';
inline constexpr char wire_returned = 'R';

// The handlers of `log` and of the loggers it hands its records on to, in the order logging calls
// them.
py::list logging_handlers(py::handle log);

// In the analysis image, once, before any helper is forked: the process queues of `log`'s
// handlers (and of the loggers it hands its records on to) are replaced by this process's record
// channel, so that a child sets its channel up without touching an interpreter object.
void records_to_channel(py::handle log);

// In an analysis child, before its job: the record channel is `fd`.
void send_records_to(int fd);

// The handler's end of a job's record channel. Reading needs no GIL; delivering does.
class ChildRecords {
  public:
    explicit ChildRecords(int fd) : fd_(fd) {}

    int fd() const { return fd_; }
    bool returned() const { return returned_; }
    bool ended() const { return ended_; }
    bool waiting() const { return !complete_.empty(); }

    // Reads whatever has arrived, without waiting.
    void read_available();

    // Puts the whole records that arrived on the process queues of `log`'s handlers, in order.
    void deliver(py::handle log);

  private:
    void parse();

    int fd_;
    bool returned_ = false;
    bool ended_ = false;
    std::string buffer_;
    std::deque<std::pair<std::uint32_t, std::string>> complete_;
};

} // namespace vexa
