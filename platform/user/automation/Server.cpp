// The automation socket's server: it accepts the desktop's own user only, reads one request line
// per connection and writes the answer back.
#include "Sockets.h"
#include "Wire.h"

#include "../Automation.h"

#include "win16/core/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win16::user {

using automation::fill_address;
using automation::socket_of;
using automation::split_fields;

namespace {
// The socket's path where a signal handler can reach it without allocating.
char g_socket_path[sizeof(sockaddr_un::sun_path)] = {};
}

void Automation::unlink_at_signal()
{
    if (g_socket_path[0])
        ::unlink(g_socket_path);
}

struct Automation::Connection {
    int fd = -1;
    uint64_t notifier = 0;
    std::string buffer;
};

Automation::Automation()
    : m_path(socket_of(::getpid()))
{
    sockaddr_un addr;
    if (!fill_address(addr, m_path))
        throw std::runtime_error("socket path too long: " + m_path.string());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    ::unlink(m_path.c_str());
    // Only this user may reach the socket, whatever the umask the program was started with.
    mode_t old_mask = ::umask(077);
    bool bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(m_fd, 16) != 0) {
        int e = errno;
        ::close(m_fd);
        m_fd = -1;
        throw std::runtime_error(m_path.string() + ": " + std::strerror(e));
    }
    m_notifier = EventLoop::current().add_notifier(m_fd, POLLIN, [this](short) { accept_ready(); });
    std::memcpy(g_socket_path, addr.sun_path, sizeof g_socket_path);
}

Automation::~Automation()
{
    if (m_fd < 0)
        return; // closed at exit
    for (auto& c : m_connections) {
        EventLoop::current().remove_notifier(c->notifier);
        ::close(c->fd);
    }
    if (m_fd >= 0) {
        EventLoop::current().remove_notifier(m_notifier);
        g_socket_path[0] = '\0';
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

void Automation::close_at_exit()
{
    if (m_fd < 0)
        return;
    g_socket_path[0] = '\0';
    ::close(m_fd);
    ::unlink(m_path.c_str());
    m_fd = -1;
}

void Automation::accept_ready()
{
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->notifier = EventLoop::current().add_notifier(fd, POLLIN, [this, fd](short) { read_ready(fd); });
        m_connections.push_back(std::move(c));
    }
}

void Automation::read_ready(int fd)
{
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [fd](auto& c) { return c->fd == fd; });
    if (it == m_connections.end())
        return;
    Connection& c = **it;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    bool done = n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR));
    if (n > 0)
        c.buffer.append(buf, size_t(n));
    size_t nl = c.buffer.find('\n');
    if (nl == std::string::npos && !done) {
        if (c.buffer.size() > (1 << 20))
            done = true; // nobody sends a request this long
        else
            return;
    }
    // Done with this connection either way: detach it before running the request, which may
    // pump (and so come back here) while it runs.
    std::string line = nl == std::string::npos ? std::string() : c.buffer.substr(0, nl);
    EventLoop::current().remove_notifier(c.notifier);
    auto owned = std::move(*it);
    m_connections.erase(it);
    if (nl != std::string::npos) {
        std::string answer = handle(split_fields(line));
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t off = 0;
        while (off < answer.size()) {
            ssize_t w = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            off += size_t(w);
        }
    }
    ::close(fd);
}

} // namespace win16::user
