/*
 * Carries frames over a pair of non-blocking descriptors, each frame preceded by its length in 4
 * bytes. Incoming bytes gather in m_read until dispatch can cut whole frames for on_frame;
 * outgoing frames gather in m_write and leave at the end of the turn, or sooner when many wait.
 * The handlers are to be set before start(), which registers with the loop of the thread that
 * created the channel. Any failure leads to close(), which marks the channel closed with m_in at
 * -1 and calls on_close once.
 */
#include "StreamChannel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace win16::net {

namespace {
void make_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}
} // namespace

std::shared_ptr<StreamChannel> StreamChannel::create(int in_fd, int out_fd, size_t max_frame)
{
    return std::shared_ptr<StreamChannel>(new StreamChannel(in_fd, out_fd, max_frame));
}

StreamChannel::StreamChannel(int in_fd, int out_fd, size_t max_frame)
    : m_in(in_fd)
    , m_out(in_fd == out_fd ? fcntl(out_fd, F_DUPFD_CLOEXEC, 0) : out_fd)
    , m_max_frame(max_frame)
    , m_loop(&EventLoop::current())
{
    make_nonblocking(m_in);
    if (m_out >= 0)
        make_nonblocking(m_out);
}

StreamChannel::~StreamChannel()
{
    on_close = nullptr;
    close();
}

void StreamChannel::start()
{
    if (m_in < 0 || m_in_notifier)
        return;
    // The notifiers hold weak references: the loop must not keep alive a channel that its owner
    // has dropped.
    std::weak_ptr<StreamChannel> weak = weak_from_this();
    m_in_notifier = m_loop->add_notifier(m_in, POLLIN, [weak](short) {
        if (auto self = weak.lock())
            self->on_readable();
    });
    m_out_notifier = m_loop->add_notifier(m_out, 0, [weak](short revents) {
        auto self = weak.lock();
        if (!self)
            return;
        // poll reports these even when no events are asked for, so a vanished reader is noticed
        // while nothing waits to be sent.
        if (revents & (POLLERR | POLLHUP | POLLNVAL))
            self->close();
        else
            self->flush();
    });
    update_events();
}

// Harmless when repeated. It also runs from the destructor, where shared_from_this() would throw,
// which is why it calls write_out() and not flush().
void StreamChannel::close()
{
    if (m_in < 0)
        return;
    if (m_in_notifier)
        m_loop->remove_notifier(m_in_notifier);
    if (m_out_notifier)
        m_loop->remove_notifier(m_out_notifier);
    m_in_notifier = m_out_notifier = 0;
    // What this turn sent still goes, as far as the stream takes it now.
    write_out();
    ::close(m_in);
    if (m_out >= 0)
        ::close(m_out);
    m_in = m_out = -1;
    m_read.clear();
    m_read_pos = 0;
    m_write.clear();
    m_write_pos = 0;
    m_out_bytes = 0;
    // Moved out first, so the handler runs once at most and may drop the channel or call close()
    // again.
    auto callback = std::move(on_close);
    on_close = nullptr;
    if (callback)
        callback();
}

// The bytes go out as given, so the frame must already hold its length. False means the channel is
// closed, perhaps by this very call.
bool StreamChannel::send(std::string frame)
{
    if (m_in < 0)
        return false;
    // A reader that has stopped taking data ends the channel instead of growing the buffer without
    // bound.
    if (m_out_bytes + frame.size() > kMaxBacklog) {
        auto self = shared_from_this();
        close();
        return false;
    }
    if (m_write_pos == m_write.size()) {
        m_write = std::move(frame);
        m_write_pos = 0;
    } else {
        m_write.append(frame);
    }
    m_out_bytes = m_write.size() - m_write_pos;
    // Frames sent in one turn of the pump go out together before it next waits (or at once when
    // this much waits): one write per burst, each still its own frame.
    if (m_out_bytes >= kFlushAt)
        flush();
    else
        flush_at_turn_end();
    // The flush may have met a write error and closed the channel.
    return m_in >= 0;
}

void StreamChannel::flush_at_turn_end()
{
    if (m_flush_queued)
        return;
    m_flush_queued = true;
    std::weak_ptr<StreamChannel> weak = weak_from_this();
    m_loop->at_turn_end([weak] {
        if (auto self = weak.lock()) {
            self->m_flush_queued = false;
            self->flush();
        }
    });
}

bool StreamChannel::write_out()
{
    while (m_out >= 0 && m_write_pos < m_write.size()) {
        ssize_t n = ::write(m_out, m_write.data() + m_write_pos, m_write.size() - m_write_pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full pipe is no failure: the rest stays in m_write until the stream is writable
            // again.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_write_pos += static_cast<size_t>(n);
    }
    return true;
}

void StreamChannel::flush()
{
    auto self = shared_from_this();
    if (!write_out()) {
        close();
        return;
    }
    if (m_write_pos == m_write.size()) {
        m_write.clear();
        m_write_pos = 0;
    } else if (m_write_pos > 1024 * 1024) {
        m_write.erase(0, m_write_pos);
        m_write_pos = 0;
    }
    m_out_bytes = m_write.size() - m_write_pos;
    update_events();
}

void StreamChannel::update_events()
{
    // Asking for POLLOUT with nothing to send would wake the pump continually.
    if (m_out_notifier)
        m_loop->set_notifier_events(m_out_notifier, static_cast<short>(m_out_bytes ? POLLOUT : 0));
}

void StreamChannel::on_readable()
{
    auto self = shared_from_this();
    char buf[65536];
    bool open = true;
    // At most 64 reads of 64 KiB, 4 MiB in all, so that one busy stream cannot hold up the others.
    for (int rounds = 0; rounds < 64 && m_in >= 0; ++rounds) {
        ssize_t n = ::read(m_in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            open = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        if (n == 0) {
            open = false;
            break;
        }
        m_read.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf)
            break;
    }
    // Whole frames that arrived ahead of the end of the stream are still delivered before the
    // channel closes.
    dispatch();
    if (!open)
        close();
}

void StreamChannel::dispatch()
{
    auto self = shared_from_this();
    while (m_in >= 0) {
        size_t avail = m_read.size() - m_read_pos;
        if (avail < 4)
            break;
        uint32_t size;
        std::memcpy(&size, m_read.data() + m_read_pos, 4);
        // Handlers read the first byte unasked, so an empty frame is refused along with one over
        // the limit; the stream cannot be resynchronised after either.
        if (size == 0 || size > m_max_frame) {
            close();
            return;
        }
        // A length of 10 needs 14 bytes here; with fewer, everything stays until more arrives.
        if (avail < 4 + size)
            break;
        // A copy, and the position moves on before the handler runs, because the handler may close
        // the channel and so clear m_read.
        std::string frame(m_read.data() + m_read_pos + 4, size);
        m_read_pos += 4 + size;
        if (m_read_pos == m_read.size()) {
            m_read.clear();
            m_read_pos = 0;
        } else if (m_read_pos > 1024 * 1024) {
            m_read.erase(0, m_read_pos);
            m_read_pos = 0;
        }
        if (on_frame && !on_frame(frame.data(), frame.size())) {
            close();
            return;
        }
    }
}

} // namespace win16::net
