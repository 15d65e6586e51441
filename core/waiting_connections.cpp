#include "core/waiting_connections.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <unordered_map>

#include "core/kept_objects.hpp"

namespace vexa {

namespace {

using Clock = std::chrono::steady_clock;

struct Waiting {
    const PyObject *server; // identity only: a server outlives its connections
    Clock::time_point last_arrival;
    bool receiving = true; // until the message is whole or its receive ended
    bool closed = false;   // closed for a newer connection, which took its slot
};

// Only touched with the interpreter lock held.
std::unordered_map<int, Waiting> &connections() {
    static Lifelong<std::unordered_map<int, Waiting>> kept;
    return kept.get();
}

Waiting *entry(int fd) {
    auto found = connections().find(fd);
    return found == connections().end() ? nullptr : &found->second;
}

// Bytes that reached the connection and are not read yet: its peer is not silent, whatever the
// handler has read so far.
bool has_unread(int fd) {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

} // namespace

void prepare_waiting_connections() {
    connections();
}

void connection_accepted(py::handle server, int fd) {
    connections()[fd] = Waiting{server.ptr(), Clock::now()};
}

bool connection_ended(int fd) {
    auto found = connections().find(fd);
    if (found == connections().end())
        return true;
    bool holds_slot = !found->second.closed;
    connections().erase(found);
    return holds_slot;
}

void message_part_arrived(int fd) {
    if (Waiting *w = entry(fd))
        w->last_arrival = Clock::now();
}

void message_received(int fd) {
    if (Waiting *w = entry(fd))
        w->receiving = false;
}

bool closed_for_newer(int fd) {
    Waiting *w = entry(fd);
    return w != nullptr && w->closed;
}

namespace {

// The connection of this server silent longest whose message has not arrived whole, or -1.
int longest_silent(py::handle server, int most_ending) {
    int chosen = -1, ending = 0;
    Waiting *oldest = nullptr;
    for (auto &[fd, w] : connections()) {
        if (w.server != server.ptr())
            continue;
        if (w.closed)
            ++ending;
        if (!w.receiving || w.closed)
            continue;
        if (oldest != nullptr && oldest->last_arrival <= w.last_arrival)
            continue;
        if (has_unread(fd))
            continue;
        chosen = fd;
        oldest = &w;
    }
    return ending >= most_ending ? -1 : chosen;
}

} // namespace

bool can_close_one(py::handle server, int most_ending) {
    return longest_silent(server, most_ending) >= 0;
}

bool close_longest_silent(py::handle server, int most_ending) {
    int chosen = longest_silent(server, most_ending);
    if (chosen < 0)
        return false;
    connections()[chosen].closed = true;
    // Its handler's wait for the next part ends at once; the sending side stays open for the
    // error reply.
    ::shutdown(chosen, SHUT_RD);
    return true;
}

} // namespace vexa
