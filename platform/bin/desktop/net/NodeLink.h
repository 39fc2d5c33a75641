// One ssh connection to a node, running the relay there, with the conversations of this desktop
// multiplexed over it. Each conversation is a socket pair: the client holds one end as if a
// server of this desktop had accepted it, the link holds the other and carries its frames to the
// relay unchanged. When the link breaks, every conversation on it ends (the client sees its
// partner die) and every open still waiting fails; the router then drops the link and the next
// connection opens a new one.
#pragma once

#include "ChildReaper.h"
#include "NodeSettings.h"
#include "StreamChannel.h"

#include "win16/core/EventLoop.h"
#include "win16/ddeml/Channel.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace win16::net {

class NodeLink final {
public:
    // Called once per open: `fd` is the client's end of the conversation (owned by the callee),
    // or -1 when the node refused or could not be reached.
    using Opened = std::function<void(int fd, const std::string& service, const std::string& topic)>;

    // ssh's messages (and the relay's, which ssh passes on) go to `log`, when it can be made;
    // ssh, once the link has ended, goes to `reaper`, which outlives the link.
    NodeLink(NodeSettings settings, std::string ssh_program, std::filesystem::path log, ChildReaper& reaper);
    // A link over a stream that is already made (`link_fd`, owned by the link), with no ssh:
    // for tests and fuzzing of what the relay's side may send.
    NodeLink(NodeSettings settings, int link_fd, ChildReaper& reaper);
    ~NodeLink();
    NodeLink(const NodeLink&) = delete;
    NodeLink& operator=(const NodeLink&) = delete;

    // An open not answered within `wait` (kOpenTimeout at most) fails, and the log says that the
    // link stalled: the caller has stopped waiting by then.
    void open(const std::string& service, const std::string& topic, bool has_ctx, const char (&ctx)[16],
              std::chrono::milliseconds wait, Opened done);

    // Told once when the link has ended (broken, refused or idle); the owner may then drop it.
    std::function<void()> on_end;
    bool ended() const { return m_ended; }
    pid_t ssh_pid() const { return m_pid; }

    // How long the node may take to start the relay, and the relay to answer an open.
    static constexpr std::chrono::seconds kStartTimeout{20};
    static constexpr std::chrono::seconds kOpenTimeout{25};

private:
    struct PendingOpen {
        std::string service, topic;
        bool has_ctx = false;
        char ctx[16] = {};
        Opened done;
        EventLoop::Id timer = 0;
        bool sent = false;
    };

    bool start_ssh();
    void attach(int link_fd);
    void start_timer();
    bool link_frame(const char* payload, size_t size);
    void send_open(uint32_t conv, PendingOpen& open);
    void opened(uint32_t conv, bool ok, const std::string& service, const std::string& topic);
    void fail_open(uint32_t conv);
    void note_stall(std::chrono::milliseconds waited);
    void conversation_closed(uint32_t conv);
    void grant(uint32_t conv);
    void end();
    void update_idle();

    NodeSettings m_settings;
    std::string m_ssh;
    std::filesystem::path m_log;
    ChildReaper& m_reaper;
    EventLoop& m_loop;
    pid_t m_pid = -1;
    std::shared_ptr<StreamChannel> m_link;
    bool m_ready = false;
    bool m_ended = false;
    EventLoop::Id m_start_timer = 0;
    EventLoop::Id m_idle_timer = 0;
    std::map<uint32_t, PendingOpen> m_opens;
    // A conversation carried over the link: the channel to its client, and the bytes granted to
    // the relay for it in all (its window and every credit; unused for a relay of version 1).
    struct Carried {
        std::shared_ptr<ddeml::Channel> channel;
        uint64_t granted = 0;
    };
    std::map<uint32_t, Carried> m_convs;
    uint32_t m_relay_version = 0;
    uint32_t m_next_conv = 1;
};

} // namespace win16::net
