/*
 * Carries conversations over one stream to a relay, reached through an ssh child it starts or a
 * descriptor it is handed. open() files a request under a new number in m_opens, and it goes out
 * once the relay's Ready has come. A successful answer moves the number to m_convs and makes a
 * socket pair: one end goes to the caller's callback, the other stays here as a channel whose
 * frames are wrapped with the number, while link_frame() passes the relay's frames back. A link
 * that is not ready in time or has stayed idle ends itself through end(), which closes the
 * conversations and fails the waiting opens.
 */
#include "NodeLink.h"

#include "LinkWire.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <algorithm>
#include <utility>
#include <unistd.h>

namespace win16::net {

using ddeml::Channel;
using ddeml::ConvMsg;
using ddeml::Reader;
using ddeml::Writer;

namespace {

Writer message(LinkMsg kind) { return Writer(static_cast<uint8_t>(kind)); }

// A conversation frame, as the client's end sends it, wrapped for the link; and back.
std::string wrap(uint32_t conv, const char* payload, size_t size)
{
    return message(LinkMsg::Frame).u32(conv).raw(payload, size).take();
}

bool client_may_send(uint8_t kind)
{
    return kind == static_cast<uint8_t>(ConvMsg::Xact) || kind == static_cast<uint8_t>(ConvMsg::AdvAck);
}

bool server_may_send(uint8_t kind)
{
    return kind == static_cast<uint8_t>(ConvMsg::Reply) || kind == static_cast<uint8_t>(ConvMsg::AdvData);
}

// An answer has to name the service and topic it settled on, so an empty name is refused here.
bool valid_name(const std::string& name) { return !name.empty() && name.size() <= ddeml::kMaxName; }

} // namespace

// If ssh cannot be started the link is born ended: on_end is not called, and open() answers -1 at
// once.
NodeLink::NodeLink(NodeSettings settings, std::string ssh_program, std::filesystem::path log, ChildReaper& reaper)
    : m_settings(std::move(settings))
    , m_ssh(std::move(ssh_program))
    , m_log(std::move(log))
    , m_reaper(reaper)
    , m_loop(EventLoop::current())
{
    if (!start_ssh()) {
        m_ended = true;
        return;
    }
    start_timer();
}

NodeLink::NodeLink(NodeSettings settings, int link_fd, ChildReaper& reaper)
    : m_settings(std::move(settings))
    , m_reaper(reaper)
    , m_loop(EventLoop::current())
{
    attach(link_fd);
    start_timer();
}

void NodeLink::start_timer()
{
    // The timer fires once, so its id is cleared first; end() would otherwise remove a timer that
    // has already gone.
    m_start_timer = m_loop.add_timer(kStartTimeout, false, [this] {
        m_start_timer = 0;
        if (!m_ready)
            end();
    });
}

void NodeLink::attach(int link_fd)
{
    m_link = StreamChannel::create(link_fd, link_fd, kMaxLinkFrame);
    m_link->on_frame = [this](const char* p, size_t n) { return link_frame(p, n); };
    m_link->on_close = [this] { end(); };
    m_link->start();
}

// on_end is cleared first so that the owner is not called back while it destroys the link; opens
// still waiting are told -1 all the same.
NodeLink::~NodeLink()
{
    on_end = nullptr;
    end();
}

bool NodeLink::start_ssh()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    // argv points into these strings, so args must stay unchanged until execvp.
    std::vector<std::string> args = ssh_command(m_settings, m_ssh);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int log = m_log.empty() ? -1 : ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (log >= 0)
            ::close(log);
        return false;
    }
    if (pid == 0) {
        // ssh talks to the relay on its standard input and output; what it says goes to the log.
        dup2(fds[1], 0);
        dup2(fds[1], 1);
        if (log >= 0)
            dup2(log, 2);
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        // The signal mask and ignored signals outlive execvp. The desktop ignores SIGPIPE, and ssh
        // would inherit that.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        // _exit, since exit would run the parent's exit handlers and flush its copied stdio
        // buffers in the child.
        _exit(127);
    }
    ::close(fds[1]);
    if (log >= 0)
        ::close(log);
    m_pid = pid;
    attach(fds[0]);
    return true;
}

// On success `done` receives a descriptor that is not closed here, so it belongs to the callback;
// on failure it receives -1. On an ended link it runs before open() returns.
void NodeLink::open(const std::string& service, const std::string& topic, bool has_ctx, const char (&ctx)[16],
                    std::chrono::milliseconds wait, Opened done)
{
    if (m_ended) {
        done(-1, {}, {});
        return;
    }
    uint32_t conv = m_next_conv++;
    PendingOpen& open = m_opens[conv];
    open.service = service;
    open.topic = topic;
    open.has_ctx = has_ctx;
    std::memcpy(open.ctx, ctx, sizeof open.ctx);
    open.done = std::move(done);
    // A wait of 0 or less takes kOpenTimeout, which is also the upper limit for a longer one.
    wait = wait.count() > 0 ? std::min<std::chrono::milliseconds>(wait, kOpenTimeout) : kOpenTimeout;
    open.timer = m_loop.add_timer(wait, false, [this, conv, wait] {
        if (auto it = m_opens.find(conv); it != m_opens.end()) {
            it->second.timer = 0;
            // Written before the open fails, so that the log already has the reason when the
            // callback runs.
            note_stall(wait);
            fail_open(conv);
        }
    });
    // Before Ready the request only waits in m_opens; the Ready case sends what is unsent.
    if (m_ready)
        send_open(conv, open);
    update_idle();
}

void NodeLink::send_open(uint32_t conv, PendingOpen& open)
{
    open.sent = true;
    Writer out = message(LinkMsg::Open);
    out.u32(conv).str(open.service).str(open.topic).u8(open.has_ctx).raw(open.ctx, sizeof open.ctx);
    // The window is appended from version 2 on, as a version 1 relay does not expect the field.
    if (m_relay_version >= 2)
        out.u32(kLinkWindow);
    m_link->send(out.take());
}

bool NodeLink::link_frame(const char* payload, size_t size)
{
    auto kind = static_cast<LinkMsg>(static_cast<uint8_t>(payload[0]));
    Reader in(payload + 1, size - 1);
    if (!m_ready && kind != LinkMsg::Ready)
        return false;
    switch (kind) {
    case LinkMsg::Ready: {
        uint32_t version = in.u32();
        if (!in.complete() || m_ready || version < kOldestLinkVersion || version > kLinkVersion)
            return false;
        m_ready = true;
        m_relay_version = version;
        if (m_start_timer)
            m_loop.remove_timer(m_start_timer);
        m_start_timer = 0;
        for (auto& [conv, open] : m_opens)
            if (!open.sent)
                send_open(conv, open);
        return true;
    }
    case LinkMsg::Opened: {
        uint32_t conv = in.u32();
        bool ok = in.u8() != 0;
        std::string service = in.str();
        std::string topic = in.str();
        if (!in.complete() || (ok && (!valid_name(service) || !valid_name(topic))))
            return false;
        // A number missing from m_opens is no error, as its timeout may have crossed the answer on
        // the way. An answer to a request that was not sent yet is refused.
        auto it = m_opens.find(conv);
        if (it == m_opens.end() || !it->second.sent) {
            // An open we gave up on: the relay must not keep its conversation.
            if (ok && it == m_opens.end())
                m_link->send(message(LinkMsg::Close).u32(conv).take());
            return it == m_opens.end();
        }
        if (ok)
            opened(conv, true, service, topic);
        else
            fail_open(conv);
        return true;
    }
    case LinkMsg::Frame: {
        uint32_t conv = in.u32();
        // The header is the kind byte and four bytes of number, so payload[5] is the conversation
        // frame's own kind. The size test must come before it is read: at least 6 bytes are
        // needed.
        if (!in.ok() || size <= kLinkFrameHeader || !server_may_send(static_cast<uint8_t>(payload[kLinkFrameHeader])))
            return false;
        auto it = m_convs.find(conv);
        if (it == m_convs.end())
            return true; // closed on this side meanwhile
        // A Frame message of 25 bytes leaves a body of 20, which goes on as 24 bytes with its
        // length prefix.
        it->second.channel->send(carried_frame(payload, size));
        return true;
    }
    case LinkMsg::Close: {
        uint32_t conv = in.u32();
        if (!in.complete())
            return false;
        if (auto it = m_convs.find(conv); it != m_convs.end()) {
            // This copy keeps the channel alive past the erase. Its on_close is cleared because
            // the relay closed the conversation itself and needs no Close in return.
            auto channel = it->second.channel;
            m_convs.erase(it);
            channel->on_close = nullptr;
            channel->close();
            update_idle();
        }
        return true;
    }
    default:
        return false;
    }
}

// The number must still be in m_opens, which the Opened case has checked.
void NodeLink::opened(uint32_t conv, bool, const std::string& service, const std::string& topic)
{
    PendingOpen open = std::move(m_opens[conv]);
    m_opens.erase(conv);
    if (open.timer)
        m_loop.remove_timer(open.timer);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        m_link->send(message(LinkMsg::Close).u32(conv).take());
        open.done(-1, {}, {});
        update_idle();
        return;
    }
    auto channel = Channel::create(fds[0]);
    channel->on_frame = [this, conv](const char* p, size_t n) {
        // The client's handle means nothing on the far desktop: it stays here.
        if (static_cast<uint8_t>(p[0]) == static_cast<uint8_t>(ConvMsg::Partner))
            return true;
        if (!client_may_send(static_cast<uint8_t>(p[0])) || n + kLinkFrameHeader > kMaxLinkFrame)
            return false;
        return m_link && m_link->send(wrap(conv, p, n));
    };
    // Deferred because conversation_closed() drops the map's reference to the channel, which is
    // still running its own callback here.
    channel->on_close = [this, conv] { m_loop.defer([this, conv] { conversation_closed(conv); }); };
    if (m_relay_version >= 2)
        channel->on_written = [this, conv] { grant(conv); };
    // Entered before start(), so that the callbacks find the conversation. The granted count
    // begins at the window which the Open has already given the relay.
    m_convs[conv] = Carried{channel, kLinkWindow};
    channel->start();
    open.done(fds[1], service, topic);
}

// The client has taken more: the relay may read that much more of its server.
void NodeLink::grant(uint32_t conv)
{
    auto it = m_convs.find(conv);
    if (it == m_convs.end() || !m_link)
        return;
    Carried& carried = it->second;
    // The grant total stays at most one window, 4194304 bytes, ahead of what was written to the
    // client. After 500000 bytes written, allowed is 4694304, less than a step of 524288 above the
    // first grant, and nothing is sent; after 600000 a Credit of 600000 goes out.
    uint64_t allowed = carried.channel->bytes_written() + kLinkWindow;
    if (allowed < carried.granted + kLinkCreditStep)
        return;
    // Credit carries 32 bits. What is cut off here is not lost, as granted grows only by what is
    // sent and a later call grants the rest.
    uint64_t more = std::min<uint64_t>(allowed - carried.granted, UINT32_MAX);
    carried.granted += more;
    m_link->send(message(LinkMsg::Credit).u32(conv).u32(static_cast<uint32_t>(more)).take());
}

void NodeLink::fail_open(uint32_t conv)
{
    auto it = m_opens.find(conv);
    if (it == m_opens.end())
        return;
    // Taken out of the map before `done` runs, so the callback may call open() again;
    // update_idle() comes after it and sees such a new request.
    PendingOpen open = std::move(it->second);
    m_opens.erase(it);
    if (open.timer)
        m_loop.remove_timer(open.timer);
    // The relay may still answer; a late yes is then closed at once (see Opened).
    open.done(-1, {}, {});
    update_idle();
}

void NodeLink::note_stall(std::chrono::milliseconds waited)
{
    // After what ssh said: where dde and the client look for why a node could not be reached.
    if (m_log.empty())
        return;
    int fd = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    std::string text = "win16desk: the link to " + m_settings.node + " (ssh, pid " + std::to_string(m_pid) + ") " +
                       (m_ready ? "has not answered" : "has not started") + " within " +
                       std::to_string(waited.count()) + " ms: ssh, the node or its server has stalled\n";
    [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void NodeLink::conversation_closed(uint32_t conv)
{
    // This runs deferred: a Close from the relay or end() may have removed the conversation
    // meanwhile, and then no Close is sent.
    auto it = m_convs.find(conv);
    if (it == m_convs.end() || it->second.channel->is_open())
        return;
    m_convs.erase(it);
    if (m_link && m_link->is_open())
        m_link->send(message(LinkMsg::Close).u32(conv).take());
    update_idle();
}

void NodeLink::update_idle()
{
    if (m_ended)
        return;
    // The idle timer runs only while nothing is waiting or open, and a new request stops it. It is
    // not started before Ready, when the start timer limits the link instead.
    bool idle = m_opens.empty() && m_convs.empty();
    if (!idle && m_idle_timer) {
        m_loop.remove_timer(m_idle_timer);
        m_idle_timer = 0;
    } else if (idle && !m_idle_timer && m_ready) {
        m_idle_timer = m_loop.add_timer(m_settings.idle, false, [this] {
            m_idle_timer = 0;
            if (m_opens.empty() && m_convs.empty())
                end();
        });
    }
}

void NodeLink::end()
{
    if (m_ended && m_pid < 0 && !m_link)
        return;
    // Set before any callback runs, so that an open() made from one fails at once instead of
    // joining a link that is going.
    m_ended = true;
    for (EventLoop::Id* timer : {&m_start_timer, &m_idle_timer})
        if (*timer) {
            m_loop.remove_timer(*timer);
            *timer = 0;
        }
    // Moving the link out makes m_link null for code that tests it and keeps the channel alive
    // while it closes, even when end() was called from its own on_close.
    if (auto link = std::move(m_link)) {
        link->on_close = nullptr;
        link->close();
    }
    // The conversations end as if their server had died; opens still waiting fail.
    auto convs = std::move(m_convs);
    m_convs.clear();
    for (auto& [conv, carried] : convs) {
        carried.channel->on_close = nullptr;
        carried.channel->close();
    }
    // Moved aside so that a callback cannot change the map being walked.
    auto opens = std::move(m_opens);
    m_opens.clear();
    for (auto& [conv, open] : opens) {
        if (open.timer)
            m_loop.remove_timer(open.timer);
        open.done(-1, {}, {});
    }
    // ssh leaves when its input ends; one that does not (stopped, or hung) is ended by the reaper,
    // without holding up the desktop meanwhile.
    if (m_pid > 0)
        m_reaper.reap(std::exchange(m_pid, -1));
    // Called through a copy and last of all, so that the owner may destroy the link from within
    // it: nothing here touches a member afterwards.
    if (auto callback = on_end)
        callback();
}

} // namespace win16::net
