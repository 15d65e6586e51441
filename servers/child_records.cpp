#include "servers/child_records.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "servers/socket_wire.hpp"

namespace vexa {

namespace {

constexpr size_t header_size = 1 + sizeof(std::uint32_t) + sizeof(std::uint64_t);
// One send at most this large, so the reader's buffer drains while a large record is written.
constexpr size_t chunk_size = 64 << 10;

// This process's record channel: set by an analysis child for its job; -1 elsewhere, where the
// records put on the replaced queues are dropped (the image and its helpers log nothing).
int record_channel = -1;

// The handlers of `log` and of the loggers it hands its records on to that put on a process queue,
// in the order logging calls them.
py::list process_queue_handlers(py::handle log) {
    py::list found;
    py::object queue_type = py::module_::import("multiprocessing.queues").attr("Queue");
    for (py::handle handler : logging_handlers(log))
        if (py::isinstance(py::getattr(handler, "queue", py::none()), queue_type))
            found.append(handler);
    return found;
}

// What a process queue's put does with a record, said over the channel: the same pickling, and
// nothing to wait for but the channel itself. A handler that has gone reads nothing more.
void put_on_channel(int fd, std::uint32_t position, py::handle record) {
    py::object pickler = py::module_::import("multiprocessing.reduction").attr("ForkingPickler");
    py::object pickled = pickler.attr("dumps")(record);
    std::string payload = py::bytes(pickled.attr("tobytes")());
    std::uint64_t length = payload.size();
    std::string frame(header_size, wire_record);
    std::memcpy(frame.data() + 1, &position, sizeof(position));
    std::memcpy(frame.data() + 1 + sizeof(position), &length, sizeof(length));
    frame += payload;
    py::gil_scoped_release nogil;
    (void)send_all(fd, frame.data(), frame.size(), chunk_size);
}

} // namespace

py::list logging_handlers(py::handle log) {
    py::list found;
    py::object logger = py::reinterpret_borrow<py::object>(log);
    while (!logger.is_none()) {
        for (py::handle handler : py::getattr(logger, "handlers", py::list()))
            found.append(handler);
        if (!truthy(py::getattr(logger, "propagate", py::bool_(false))))
            break;
        logger = py::getattr(logger, "parent", py::none());
    }
    return found;
}

void records_to_channel(py::handle log) {
    py::list handlers = process_queue_handlers(log);
    py::object namespace_type = py::module_::import("types").attr("SimpleNamespace");
    for (size_t i = 0; i < handlers.size(); ++i) {
        auto position = static_cast<std::uint32_t>(i);
        py::cpp_function put([position](py::object record) {
            if (record_channel >= 0)
                put_on_channel(record_channel, position, record);
        });
        // The queue stays referenced: its pipe's ends stay open, their numbers never reused.
        py::object queue = handlers[i].attr("queue");
        handlers[i].attr("queue") =
            namespace_type("put_nowait"_a = put, "put"_a = put, "replaced"_a = queue);
    }
}

void send_records_to(int fd) {
    record_channel = fd;
}

void ChildRecords::read_available() {
    while (!ended_) {
        char chunk[chunk_size];
        ssize_t got = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got > 0) {
            buffer_.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        ended_ = true; // what is left of a record cut off by the child's end is dropped below
    }
    parse();
    if (ended_)
        buffer_.clear();
}

void ChildRecords::parse() {
    size_t at = 0;
    while (at < buffer_.size() && !returned_) {
        char tag = buffer_[at];
        if (tag == wire_returned) {
            returned_ = true;
            ++at;
            break;
        }
        if (tag != wire_record) { // never written by a child: nothing after it can be trusted
            ended_ = true;
            break;
        }
        if (buffer_.size() - at < header_size)
            break;
        std::uint32_t position;
        std::uint64_t length;
        std::memcpy(&position, buffer_.data() + at + 1, sizeof(position));
        std::memcpy(&length, buffer_.data() + at + 1 + sizeof(position), sizeof(length));
        if (buffer_.size() - at - header_size < length)
            break;
        complete_.emplace_back(position, buffer_.substr(at + header_size, length));
        at += header_size + length;
    }
    buffer_.erase(0, at);
}

void ChildRecords::deliver(py::handle log) {
    if (complete_.empty())
        return;
    py::list handlers;
    silently([&] { handlers = process_queue_handlers(log); });
    py::object loads = py::module_::import("pickle").attr("loads");
    while (!complete_.empty()) {
        auto [position, payload] = std::move(complete_.front());
        complete_.pop_front();
        if (position >= handlers.size())
            continue;
        silently([&] {
            handlers[position].attr("queue").attr("put_nowait")(loads(py::bytes(payload)));
        });
    }
}

} // namespace vexa
