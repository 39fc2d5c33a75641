// One framed, non-blocking Unix socket in the thread's event pump. Frames (Wire.h) come in through
// `on_frame`, in order, also while a handler pumps again. Frames sent during one turn of the pump
// are gathered and written together before it next waits (or returns, or once kFlushAt bytes
// wait): one write per burst, each frame still its own. What cannot be written then waits for
// the socket to drain. A frame may carry one file descriptor (SCM_RIGHTS). A frame that announces
// more than kMaxFrame bytes, a handler that rejects a frame, the peer's end of stream or an error
// close the channel, once, and `on_close` is told. What a channel holds is counted as the memory it
// really takes (buffers and queue entries, not only the bytes of the frames): past its own limit,
// or past a limit it shares with other channels, the channel is closed.
//
// Flow control: once kBusyAt waits to be written the channel is busy(), and a sender that can
// wait (advise data) holds back; `on_drained` is told, outside the sender's call, when the
// backlog is down to kDrainedAt again. A busy channel that cuts off stalled peers (a sender
// that holds back asks for it) and whose peer takes nothing at all for kStallTimeout is given up
// as stuck and closed, as at the limit.
#pragma once

#include "win16/core/EventLoop.h"
#include "win16/ddeml/HeldBytes.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace win16::ddeml {

class Channel final : public std::enable_shared_from_this<Channel> {
public:
    // Takes ownership of `fd`; call start() to begin reading.
    static std::shared_ptr<Channel> create(int fd);
    // The same for a descriptor already marked close-on-exec (as every one take_fd gives is).
    static std::shared_ptr<Channel> create_cloexec(int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The payload, its first byte the message kind. Returning false marks it as malformed.
    std::function<bool(const char* payload, size_t size)> on_frame;
    std::function<void()> on_close;
    // The backlog of a busy channel is down to kDrainedAt.
    std::function<void()> on_drained;
    // A write has just put bytes on the socket (see bytes_written); it may run inside send().
    std::function<void()> on_written;

    void start();
    // Queues a frame (from Writer::take). `pass_fd` is duplicated and sent with it. False when
    // the channel is closed.
    bool send(std::string frame, int pass_fd = -1);
    // The same with a descriptor the channel takes over: closed once sent, or at once on failure.
    bool send_taking(std::string frame, int fd);
    void close();
    // The oldest descriptor received and not yet taken, or -1; the caller owns it. A handler of a
    // frame that carries one takes it.
    int take_fd();
    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The peer's credentials, as the kernel reports them.
    bool peer_credentials(pid_t& pid, uid_t& uid) const;
    // Memory taken by what is queued and not yet written.
    size_t backlog() const { return m_out_held; }
    // So much waits that a sender who can should hold back until on_drained.
    bool busy() const { return m_out_held >= kBusyAt; }
    // From now on a peer that takes nothing of a busy backlog for kStallTimeout is cut off.
    void cut_off_when_stalled();
    // Memory taken by all the channel holds, written or read in part.
    size_t held() const { return m_in.capacity() + m_out_held; }
    // A peer that lets more than `bytes` wait to be written is given up as stuck.
    void set_max_backlog(size_t bytes) { m_max_backlog = bytes; }
    // Reading stops once `bytes` in all have been read (a window someone downstream grants), and
    // goes on as widen_reading adds `more` to it; unlimited until limit_reading is called. A peer
    // that hangs up is still read to its end.
    void limit_reading(uint64_t bytes);
    void widen_reading(uint64_t more);
    uint64_t bytes_read() const { return m_bytes_read; }
    // Bytes the socket has taken since the channel was made.
    uint64_t bytes_written() const { return m_bytes_written; }
    // Counts what the channel holds beyond HeldBytes::kAllowance against `shared` as well.
    void share_limit(std::shared_ptr<HeldBytes> shared);

    // Limit on what may wait to be written before the channel is given up as stuck.
    static constexpr size_t kMaxBacklog = 64u * 1024 * 1024;
    // Frames queued in one turn are written together at its end, or as soon as this many wait.
    static constexpr size_t kFlushAt = 64u * 1024;
    // Flow control (see above).
    static constexpr size_t kBusyAt = 1024u * 1024;
    static constexpr size_t kDrainedAt = 256u * 1024;
    static constexpr std::chrono::milliseconds kStallTimeout{10000};

private:
    Channel(int fd, bool cloexec_set);
    void on_ready(short revents);
    bool read_some(bool to_the_end);
    bool may_read() const { return !m_read_limited || m_bytes_read < m_read_limit; }
    void dispatch();
    void flush();
    void flush_at_turn_end();
    bool write_out();
    void update_events();
    // Brings the shared count up to date; false when the shared limit is reached.
    bool recount();
    // Starts or ends the watch over a busy channel, and tells on_drained once it has drained.
    void watch_backlog();
    void start_stall_timer();
    void check_stall();
    struct Out;
    static size_t cost(const Out& out);

    struct Out {
        std::string bytes;
        size_t done = 0;
        int fd = -1;
    };
    int m_fd = -1;
    EventLoop* m_loop = nullptr;
    EventLoop::Id m_notifier = 0;
    std::string m_in;
    size_t m_in_pos = 0;
    std::deque<int> m_fds;
    std::deque<Out> m_out;
    size_t m_out_held = 0;
    size_t m_unflushed = 0;     // bytes queued since the last write
    bool m_flush_queued = false; // a write waits for the end of the turn
    size_t m_max_backlog = kMaxBacklog;
    std::shared_ptr<HeldBytes> m_shared;
    size_t m_charged = 0; // what this channel has taken from m_shared
    bool m_was_busy = false;
    bool m_cut_stalled = false;
    EventLoop::Id m_stall_timer = 0;
    EventLoop::Clock::time_point m_progress_at{}; // when the peer last took bytes (or the backlog began)
    uint64_t m_bytes_read = 0;
    uint64_t m_bytes_written = 0;
    bool m_read_limited = false;
    uint64_t m_read_limit = 0;
};

} // namespace win16::ddeml
