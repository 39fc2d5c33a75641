// A framed byte stream over a pair of descriptors (a pipe each way, or ssh's standard streams),
// in the thread's event pump: the same length-prefixed frames as a Channel, but with no
// descriptors passed, so it works on pipes as well as sockets. A frame longer than the limit, a
// handler that rejects a frame, the end of input or an error close it, once, and `on_close` is
// told.
#pragma once

#include "win16/core/EventLoop.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace win16::net {

class StreamChannel final : public std::enable_shared_from_this<StreamChannel> {
public:
    // Takes ownership of both descriptors (which may be the same one).
    static std::shared_ptr<StreamChannel> create(int in_fd, int out_fd, size_t max_frame);
    ~StreamChannel();
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    std::function<bool(const char* payload, size_t size)> on_frame;
    std::function<void()> on_close;

    void start();
    // Queues a whole frame, length prefix included, to go out with the others of this turn of
    // the pump. False when closed.
    bool send(std::string frame);
    void close();
    bool is_open() const { return m_in >= 0; }
    size_t backlog() const { return m_out_bytes; }

    // What may wait to be written before the peer is given up as stuck.
    static constexpr size_t kMaxBacklog = 64u * 1024 * 1024;
    // What may gather before it is written without waiting for the turn's end.
    static constexpr size_t kFlushAt = 64u * 1024;

private:
    StreamChannel(int in_fd, int out_fd, size_t max_frame);
    void on_readable();
    void flush();
    void flush_at_turn_end();
    bool write_out(); // false on an error of the stream
    void dispatch();
    void update_events();

    int m_in = -1;
    int m_out = -1;
    size_t m_max_frame = 0;
    EventLoop* m_loop = nullptr;
    EventLoop::Id m_in_notifier = 0;
    EventLoop::Id m_out_notifier = 0;
    std::string m_read;
    size_t m_read_pos = 0;
    std::string m_write;
    size_t m_write_pos = 0;
    size_t m_out_bytes = 0;
    bool m_flush_queued = false;
};

} // namespace win16::net
