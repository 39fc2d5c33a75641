// Small socket helpers of the frame fuzz targets: writing a whole input while the target's loop
// keeps reading, and reading what is there.
#pragma once

#include "win16/core/EventLoop.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace win16::fuzz {

// Reads and drops what `fd` holds now; false once its peer has closed it.
inline bool drain(int fd, std::string* into = nullptr)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (into)
                into->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Writes all of `data` to `fd`, pumping the loop (and draining `fd`) while the socket is full.
// False when the peer has closed, or has read nothing for a while.
inline bool feed(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    int stalled = 0;
    while (done < size) {
        ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stalled = 0;
            continue;
        }
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || ++stalled > 50)
            return false;
        EventLoop::current().pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(2));
        if (!drain(fd))
            return false;
    }
    return true;
}

// Pumps until the loop has nothing left to do now.
inline void settle()
{
    for (int quiet = 0, rounds = 0; quiet < 2 && rounds < 10000; ++rounds)
        quiet = EventLoop::current().pump(EventLoop::Mode::DontWait) > 0 ? 0 : quiet + 1;
}

} // namespace win16::fuzz
