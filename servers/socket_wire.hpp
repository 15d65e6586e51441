// The socket calls the service, the analysis image, its helpers and their children talk through
// (the messages themselves are in analysis_helper.hpp): a message with descriptors attached, and a
// whole buffer sent or received on a stream. Interrupted calls are made again; none raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <sys/types.h>

namespace vexa {

// The most descriptors one message carries.
inline constexpr size_t max_attached_fds = 4;

// sendmsg with the descriptors attached (SCM_RIGHTS), at most max_attached_fds; a -1 among them (an
// optional descriptor not there) is left out. False with errno set on failure.
bool send_with_fds(int sock, const void *data, size_t size, std::initializer_list<int> fds);

// recvmsg of one message, the attached descriptors appended to `fds` (close-on-exec). Returns
// the size read, 0 at the end, -1 with errno set on failure.
ssize_t receive_with_fds(int sock, void *data, size_t capacity, std::vector<int> &fds,
                         int flags = 0);

// send() of the whole buffer, at most `piece` bytes a call, never raising SIGPIPE; false on
// failure.
bool send_all(int sock, const void *data, size_t size, size_t piece = SIZE_MAX);

// recv() until the whole buffer is filled; false at the end of the stream or on failure.
bool receive_all(int sock, void *data, size_t size);

} // namespace vexa
