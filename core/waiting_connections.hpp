// The connections of the capped servers that have not yet delivered their whole message.
//
// A port at its connection cap would otherwise leave a new connection in the listen backlog until
// one of the held ones reaches its idle limit: a few dozen silent peers would hold the port for
// that long, again and again. Instead, the accept loop of a full port closes the connection that
// has been silent longest and has not yet sent a whole message, and the new connection takes its
// slot at once: the closed one's handler is woken, answers it with the error reply as it answers
// a receive failure, and ends without a slot of its own. A connection whose message is whole, or
// with bytes that have arrived and are not yet read, is never chosen: nothing a client has sent
// is dropped unanswered. So a port holds at most its cap of connections with a slot, and a bounded
// number more that have been closed and are ending.
//
// Kept with the interpreter lock held, by the accept loops and the handler threads; an entry
// lives from the accept to the connection's shutdown.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Builds the table; called at import, before any server thread exists.
void prepare_waiting_connections();

// The server has accepted the connection on descriptor `fd`; it waits for its message from now.
void connection_accepted(py::handle server, int fd);
// The server is done with it (before the descriptor is closed). False when its slot has passed to
// a newer connection, so that the slot is not given back twice.
bool connection_ended(int fd);

// The receiver: a part of the message arrived; the message is whole (or its receive has ended).
void message_part_arrived(int fd);
void message_received(int fd);
// True when the connection was closed to make room: the receiver reports that instead of reading.
bool closed_for_newer(int fd);

// The accept loop of a server at its cap: closes (for reading) the connection of this server
// silent longest whose message has not arrived whole; its slot is the next connection's. False
// when there is none, or when `most_ending` closed ones have not ended yet.
bool close_longest_silent(py::handle server, int most_ending);
// Whether close_longest_silent would close one now.
bool can_close_one(py::handle server, int most_ending);

} // namespace vexa
