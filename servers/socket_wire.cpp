/*
 * Moves bytes and descriptors over sockets with the raw system calls. One pair of functions passes
 * a single message with descriptors in its control data; the other loops until a whole buffer has
 * crossed a stream. Nothing is kept between calls, and the return value tells of failure, so
 * callers check it before relying on the buffer.
 */
#include "servers/socket_wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

namespace vexa {

bool send_with_fds(int sock, const void *data, size_t size, std::initializer_list<int> fds) {
    iovec iov{const_cast<void *>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    constexpr size_t most = max_attached_fds;
    int attached[most];
    size_t count = 0;
    for (int fd : fds) {
        // Skipped descriptors leave no gap: {5, -1, 7} arrives as two descriptors, and the
        // receiver cannot tell from them which was absent.
        if (fd < 0)
            continue;
        if (count == most) {
            errno = EINVAL;
            return false;
        }
        attached[count++] = fd;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * most)] = {};
    if (count != 0) {
        msg.msg_control = control;
        // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: for one 4-byte
        // descriptor on 64-bit Linux they are 24 and 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), attached, sizeof(int) * count);
    }
    for (;;) {
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<size_t>(sent) == size;
        if (errno != EINTR)
            return false;
    }
}

ssize_t receive_with_fds(int sock, void *data, size_t capacity, std::vector<int> &fds, int flags) {
    iovec iov{data, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_attached_fds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got;
    // MSG_CMSG_CLOEXEC marks the descriptors as they arrive, leaving no moment in which another
    // thread's exec could pass them on.
    do
        got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | flags);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return got;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.push_back(fd);
        }
    }
    return got;
}

bool send_all(int sock, const void *data, size_t size, size_t piece) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // Ten bytes with a piece of 4 go out as 4, 4 and 2 if each call is taken in full.
        ssize_t sent = send(sock, p, std::min(size, piece), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool receive_all(int sock, void *data, size_t size) {
    char *p = static_cast<char *>(data);
    while (size > 0) {
        // Asks only for the bytes still lacking, so nothing of a following message is consumed.
        ssize_t got = recv(sock, p, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace vexa
