#include "win16/ddeml/Channel.h"

#include "win16/ddeml/Wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace win16::ddeml {

namespace {
constexpr size_t kMaxHeldFds = 16;
// Small frames queue up in one buffer of up to this size rather than one entry each.
constexpr size_t kCoalesce = 64 * 1024;
// A read buffer larger than this is given back once it is empty.
constexpr size_t kKeepInput = 256 * 1024;
// What the allocator keeps beside each block it hands out.
constexpr size_t kBlockOverhead = 16;
}

// The memory one queue entry takes: the entry in the deque and its buffer.
size_t Channel::cost(const Out& out) { return sizeof(Out) + out.bytes.capacity() + kBlockOverhead; }

void Channel::share_limit(std::shared_ptr<HeldBytes> shared)
{
    if (m_shared)
        m_shared->give(m_charged);
    m_charged = 0;
    m_shared = std::move(shared);
    recount();
}

bool Channel::recount()
{
    if (!m_shared)
        return true;
    size_t now = held();
    size_t over = now > HeldBytes::kAllowance ? now - HeldBytes::kAllowance : 0;
    if (over > m_charged) {
        if (!m_shared->take(over - m_charged))
            return false;
    } else {
        m_shared->give(m_charged - over);
    }
    m_charged = over;
    return true;
}

std::shared_ptr<Channel> Channel::create(int fd) { return std::shared_ptr<Channel>(new Channel(fd, false)); }

std::shared_ptr<Channel> Channel::create_cloexec(int fd) { return std::shared_ptr<Channel>(new Channel(fd, true)); }

Channel::Channel(int fd, bool cloexec_set)
    : m_fd(fd)
    , m_loop(&EventLoop::current())
{
    // Every read and write says MSG_DONTWAIT, so the descriptor's own blocking mode does not
    // matter (and is left alone: a passed descriptor shares it with its sender).
    if (!cloexec_set)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

Channel::~Channel()
{
    write_out(); // what this turn wrote still goes, as far as the socket takes it
    if (m_stall_timer)
        m_loop->remove_timer(m_stall_timer);
    if (m_shared)
        m_shared->give(m_charged);
    if (m_notifier)
        m_loop->remove_notifier(m_notifier);
    if (m_fd >= 0)
        ::close(m_fd);
    for (int fd : m_fds)
        ::close(fd);
    for (auto& out : m_out)
        if (out.fd >= 0)
            ::close(out.fd);
}

void Channel::start()
{
    if (m_fd < 0 || m_notifier)
        return;
    std::weak_ptr<Channel> weak = weak_from_this();
    m_notifier = m_loop->add_notifier(m_fd, POLLIN, [weak](short revents) {
        if (auto self = weak.lock())
            self->on_ready(revents);
    });
    update_events();
}

bool Channel::peer_credentials(pid_t& pid, uid_t& uid) const
{
    ucred cred {};
    socklen_t len = sizeof cred;
    if (m_fd < 0 || getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    pid = cred.pid;
    uid = cred.uid;
    return true;
}

int Channel::take_fd()
{
    if (m_fds.empty())
        return -1;
    int fd = m_fds.front();
    m_fds.pop_front();
    return fd;
}

void Channel::close()
{
    if (m_fd < 0)
        return;
    if (m_notifier) {
        m_loop->remove_notifier(m_notifier);
        m_notifier = 0;
    }
    write_out(); // an orderly end still sends what this turn wrote; after an error nothing goes
    ::close(m_fd);
    m_fd = -1;
    for (int fd : m_fds)
        ::close(fd);
    m_fds.clear();
    for (auto& out : m_out)
        if (out.fd >= 0)
            ::close(out.fd);
    m_out.clear();
    m_out_held = 0;
    if (m_stall_timer) {
        m_loop->remove_timer(m_stall_timer);
        m_stall_timer = 0;
    }
    m_was_busy = false;
    std::string().swap(m_in); // gives the buffer back (a move would keep it)
    m_in_pos = 0;
    if (m_shared)
        m_shared->give(m_charged);
    m_charged = 0;
    // on_frame stays: close() may run inside it, and dispatching stops with the descriptor.
    auto callback = std::move(on_close);
    on_close = nullptr;
    if (callback)
        callback();
}

bool Channel::send(std::string frame, int pass_fd)
{
    if (m_fd < 0)
        return false;
    return send_taking(std::move(frame), pass_fd >= 0 ? fcntl(pass_fd, F_DUPFD_CLOEXEC, 0) : -1);
}

bool Channel::send_taking(std::string frame, int pass_fd)
{
    if (m_fd < 0) {
        if (pass_fd >= 0)
            ::close(pass_fd);
        return false;
    }
    if (m_out_held + frame.size() > m_max_backlog) {
        // The peer has stopped reading: it is as good as gone.
        if (pass_fd >= 0)
            ::close(pass_fd);
        auto self = shared_from_this();
        close();
        return false;
    }
    size_t frame_size = frame.size();
    // A small frame joins the last one waiting (unless a descriptor travels with either).
    if (pass_fd < 0 && !m_out.empty() && m_out.back().fd < 0 && m_out.back().bytes.size() + frame.size() <= kCoalesce) {
        Out& last = m_out.back();
        m_out_held -= cost(last);
        last.bytes += frame;
        m_out_held += cost(last);
    } else {
        Out out;
        out.bytes = std::move(frame);
        out.fd = pass_fd;
        m_out_held += cost(out);
        m_out.push_back(std::move(out));
    }
    // Frames written in one turn of the pump go out together, before it next waits (or at once
    // when this many bytes wait): one write per burst.
    m_unflushed += frame_size;
    if (m_unflushed >= kFlushAt)
        flush();
    else
        flush_at_turn_end();
    if (m_fd >= 0 && !recount()) {
        auto self = shared_from_this();
        close();
    }
    watch_backlog();
    return m_fd >= 0;
}

void Channel::watch_backlog()
{
    if (m_fd < 0)
        return;
    if (!m_was_busy && busy()) {
        m_was_busy = true;
        m_progress_at = EventLoop::Clock::now();
        start_stall_timer();
    } else if (m_was_busy && m_out_held <= kDrainedAt) {
        m_was_busy = false;
        if (m_stall_timer)
            m_loop->remove_timer(m_stall_timer);
        m_stall_timer = 0;
        // In the pump, never inside the send or flush that drained it.
        std::weak_ptr<Channel> weak = weak_from_this();
        m_loop->defer([weak] {
            if (auto self = weak.lock(); self && self->is_open() && !self->m_was_busy && self->on_drained)
                self->on_drained();
        });
    }
}

void Channel::cut_off_when_stalled()
{
    if (m_cut_stalled)
        return;
    m_cut_stalled = true;
    if (m_was_busy) {
        m_progress_at = EventLoop::Clock::now();
        start_stall_timer();
    }
}

void Channel::start_stall_timer()
{
    if (!m_cut_stalled || m_stall_timer || m_fd < 0)
        return;
    std::weak_ptr<Channel> weak = weak_from_this();
    m_stall_timer = m_loop->add_timer(kStallTimeout / 10, true, [weak] {
        if (auto self = weak.lock())
            self->check_stall();
    });
}

// A peer that has taken nothing of a busy backlog for kStallTimeout reads no more: it is as
// good as gone, as a peer at the limit is.
void Channel::check_stall()
{
    if (m_fd < 0 || !m_was_busy || m_out.empty())
        return;
    if (EventLoop::Clock::now() - m_progress_at < kStallTimeout)
        return;
    auto self = shared_from_this();
    close();
}

void Channel::flush_at_turn_end()
{
    if (m_flush_queued)
        return;
    m_flush_queued = true;
    std::weak_ptr<Channel> weak = weak_from_this();
    m_loop->at_turn_end([weak] {
        if (auto self = weak.lock()) {
            self->m_flush_queued = false;
            self->flush();
        }
    });
}

void Channel::flush()
{
    uint64_t before = m_bytes_written;
    if (!write_out()) {
        auto self = shared_from_this();
        close();
        return;
    }
    update_events();
    watch_backlog();
    if (m_bytes_written != before && m_fd >= 0 && on_written) {
        auto self = shared_from_this();
        on_written();
    }
}

// Writes what waits until the socket is full; false on an error (the peer has gone). Queued
// buffers go out together in one call, a descriptor with the first byte of its own frame.
bool Channel::write_out()
{
    m_unflushed = 0;
    constexpr size_t kMaxIov = 64;
    while (m_fd >= 0 && !m_out.empty()) {
        iovec iov[kMaxIov];
        size_t count = 0;
        for (auto& out : m_out) {
            if (count == kMaxIov || (count > 0 && out.fd >= 0))
                break;
            iov[count++] = {out.bytes.data() + out.done, out.bytes.size() - out.done};
        }
        Out& first = m_out.front();
        msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        bool passing = first.fd >= 0 && first.done == 0;
        if (passing) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cmsg), &first.fd, sizeof(int));
        }
        ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (passing) {
            ::close(first.fd);
            first.fd = -1;
        }
        if (n > 0 && m_was_busy)
            m_progress_at = EventLoop::Clock::now();
        m_bytes_written += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        while (left > 0 && !m_out.empty()) {
            Out& out = m_out.front();
            size_t take = std::min(left, out.bytes.size() - out.done);
            out.done += take;
            left -= take;
            if (out.done < out.bytes.size())
                break;
            m_out_held -= cost(out);
            m_out.pop_front();
        }
        if (!m_out.empty() && m_out.front().done > 0)
            break; // the socket took only part: it is full
    }
    return true;
}

void Channel::update_events()
{
    if (m_notifier)
        // With its window used up the channel still hears the peer hang up.
        m_loop->set_notifier_events(m_notifier,
                                    static_cast<short>((may_read() ? POLLIN : POLLRDHUP) | (m_out.empty() ? 0 : POLLOUT)));
}

void Channel::limit_reading(uint64_t bytes)
{
    m_read_limited = true;
    m_read_limit = bytes;
    update_events();
}

void Channel::widen_reading(uint64_t more)
{
    if (!m_read_limited)
        return;
    m_read_limit += more;
    update_events();
}

void Channel::on_ready(short revents)
{
    auto self = shared_from_this();
    if (revents & POLLOUT)
        flush();
    if (m_fd < 0)
        return;
    if (revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) {
        // A peer that has hung up says no more: what it left is read to the end, window or not.
        bool open = read_some((revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0);
        dispatch();
        if (m_fd >= 0 && m_in_pos == m_in.size() && m_in.capacity() > kKeepInput) {
            std::string().swap(m_in); // gives the buffer back (a move would keep it)
            m_in_pos = 0;
        }
        if (!open || (m_fd >= 0 && !recount()))
            close();
    } else if (m_fd >= 0 && !recount()) {
        close();
    }
}

// Reads what is there, as far as the window allows (or all of it `to_the_end`); false at the end
// of the stream or on an error.
bool Channel::read_some(bool to_the_end)
{
    char buf[65536];
    for (int rounds = 0; rounds < 64 && m_fd >= 0; ++rounds) {
        size_t want = sizeof buf;
        if (m_read_limited && !to_the_end) {
            if (m_bytes_read >= m_read_limit) {
                update_events();
                return true;
            }
            want = static_cast<size_t>(std::min<uint64_t>(want, m_read_limit - m_bytes_read));
        }
        iovec iov {buf, want};
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
                if (m_fds.size() < kMaxHeldFds)
                    m_fds.push_back(fd);
                else
                    ::close(fd);
            }
        }
        if (n == 0)
            return false;
        m_in.append(buf, static_cast<size_t>(n));
        m_bytes_read += static_cast<uint64_t>(n);
        if (m_read_limited && !to_the_end && m_bytes_read >= m_read_limit) {
            update_events();
            return true;
        }
        if (static_cast<size_t>(n) < want)
            return true;
    }
    return true;
}

void Channel::dispatch()
{
    auto self = shared_from_this();
    while (m_fd >= 0) {
        size_t avail = m_in.size() - m_in_pos;
        if (avail < 4)
            break;
        uint32_t size;
        std::memcpy(&size, m_in.data() + m_in_pos, 4);
        if (size == 0 || size > kMaxFrame) {
            close();
            return;
        }
        if (avail < 4 + size)
            break;
        // Take the frame out before handling it: the handler may pump and read again.
        std::string frame(m_in.data() + m_in_pos + 4, size);
        m_in_pos += 4 + size;
        if (m_in_pos == m_in.size()) {
            m_in.clear();
            m_in_pos = 0;
        } else if (m_in_pos > 1024 * 1024) {
            m_in.erase(0, m_in_pos);
            m_in_pos = 0;
        }
        bool good = on_frame ? on_frame(frame.data(), frame.size()) : true;
        if (!good) {
            close();
            return;
        }
    }
}

} // namespace win16::ddeml
