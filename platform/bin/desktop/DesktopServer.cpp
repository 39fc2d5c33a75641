#include "DesktopServer.h"

#include "win16/core/IniFile.h"
#include "win16/core/Prefix.h"
#include "win16/ddeml/Wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace win16::desktop {

using ddeml::Channel;
using ddeml::DeskMsg;
using ddeml::Reader;
using ddeml::Writer;

namespace {

constexpr uint32_t kMonitorFlags = 0xFF000000u; // the MF_* flags in a monitor's hello

Writer message(DeskMsg kind) { return Writer(static_cast<uint8_t>(kind)); }

std::string instance_name(const std::string& name, uint32_t id)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "(%04X)", id);
    return name + suffix;
}

bool valid_name(const std::string& name) { return !name.empty() && name.size() <= ddeml::kMaxName; }

// Throws when SYSTEM.INI is no longer to be trusted: the router then connects nowhere.
IniFile network_settings() { return Prefix::current().system(); }

std::filesystem::path network_log_dir()
{
    try {
        return Prefix::current().runtime_dir();
    } catch (const std::exception&) {
        return {};
    }
}

// How long the desktop may take over a connect that the client waits `wait` for: the answer (and
// what the node's log says about it) must reach the client before it stops waiting.
std::chrono::milliseconds answer_within(std::chrono::milliseconds wait)
{
    auto margin = std::min<std::chrono::milliseconds>(wait / 10, std::chrono::milliseconds(250));
    return wait - margin;
}

bool valid_service(const std::string& name) { return !name.empty() && name.size() <= ddeml::kMaxServiceName; }

// The name the kernel knows a process by.
std::string program_of(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    std::string name;
    if (FILE* file = std::fopen(path, "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, file))
            name = buf;
        std::fclose(file);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name;
}

} // namespace

DesktopServer::DesktopServer(int listen_fd)
    : m_loop(EventLoop::current())
    , m_listen_fd(listen_fd)
    , m_router(network_settings, network_log_dir())
{
    m_listen_notifier = m_loop.add_notifier(m_listen_fd, POLLIN, [this](short) { accept_all(); });
}

DesktopServer::~DesktopServer()
{
    for (auto& [ask, request] : m_asks)
        if (request.timer)
            m_loop.remove_timer(request.timer);
    for (auto& [id, instance] : m_instances)
        if (instance.greet_timer)
            m_loop.remove_timer(instance.greet_timer);
    if (m_accept_pause)
        m_loop.remove_timer(m_accept_pause);
    m_loop.remove_notifier(m_listen_notifier);
    m_instances.clear();
    ::close(m_listen_fd);
}

void DesktopServer::run(std::chrono::milliseconds grace)
{
    auto idle_since = EventLoop::Clock::now();
    while (!m_stop) {
        m_loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(200));
        if (!m_instances.empty()) {
            idle_since = EventLoop::Clock::now();
            continue;
        }
        if (EventLoop::Clock::now() - idle_since < grace)
            continue;
        // Someone may be knocking right now: serve them rather than leave them at a closed door.
        pollfd pending {m_listen_fd, POLLIN, 0};
        if (::poll(&pending, 1, 0) > 0) {
            accept_all();
            continue;
        }
        break;
    }
}

void DesktopServer::accept_all()
{
    for (;;) {
        int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors the listening socket stays readable: rest rather than spin
            // until a connection has closed.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting();
            return;
        }
        ucred cred {};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            ::close(fd);
            continue;
        }
        uint32_t id = m_next_instance++;
        if (m_next_instance == 0)
            m_next_instance = 1;
        Instance& instance = m_instances[id];
        instance.id = id;
        instance.pid = static_cast<uint32_t>(cred.pid);
        instance.program = program_of(cred.pid);
        instance.channel = Channel::create(fd);
        instance.channel->on_frame = [this, id](const char* p, size_t n) { return handle(id, p, n); };
        instance.channel->on_close = [this, id] { m_loop.defer([this, id] { drop(id); }); };
        instance.channel->set_max_backlog(kPeerBacklog);
        instance.channel->share_limit(m_held);
        // A connection that never says hello holds a descriptor for nothing.
        instance.greet_timer = m_loop.add_timer(kGreetTimeout, false, [this, id] {
            auto it = m_instances.find(id);
            if (it == m_instances.end())
                return;
            it->second.greet_timer = 0;
            if (!it->second.greeted)
                it->second.channel->close();
        });
        instance.channel->start();
    }
}

void DesktopServer::pause_accepting()
{
    if (m_accept_pause)
        return;
    m_loop.set_notifier_events(m_listen_notifier, 0);
    m_accept_pause = m_loop.add_timer(kAcceptPause, false, [this] {
        m_accept_pause = 0;
        m_loop.set_notifier_events(m_listen_notifier, POLLIN);
    });
}

DesktopServer::Instance* DesktopServer::find(uint32_t id)
{
    auto it = m_instances.find(id);
    return it == m_instances.end() || !it->second.channel->is_open() ? nullptr : &it->second;
}

bool DesktopServer::has_name(const Instance& instance, const std::string& name, std::string* spelled)
{
    for (const auto& registered : instance.names)
        if (equals_ignoring_case(registered, name)) {
            if (spelled)
                *spelled = registered;
            return true;
        }
    return false;
}

void DesktopServer::broadcast(uint8_t kind, const Instance& from, const std::string& name)
{
    std::string frame = Writer(kind).str(name).str(instance_name(name, from.id)).u32(++m_announced).take();
    for (auto& [id, instance] : m_instances)
        if (instance.greeted && instance.channel->is_open())
            instance.channel->send(frame);
}

void DesktopServer::broadcast_unregistered(const Instance& from, const std::string& name)
{
    broadcast(static_cast<uint8_t>(DeskMsg::Unregistered), from, name);
}

bool DesktopServer::handle(uint32_t id, const char* payload, size_t size)
{
    Instance* self = find(id);
    if (!self)
        return true;
    Reader in(payload + 1, size - 1);
    auto kind = static_cast<DeskMsg>(static_cast<uint8_t>(payload[0]));
    if (!self->greeted && kind != DeskMsg::Hello)
        return false;
    switch (kind) {
    case DeskMsg::Hello: {
        in.u32(); // pid, for the record
        uint32_t flags = in.u32();
        if (!in.complete() || self->greeted)
            return false;
        self->greeted = true;
        if (self->greet_timer) {
            m_loop.remove_timer(self->greet_timer);
            self->greet_timer = 0;
        }
        self->client_only = flags & ddeml::kHelloClientOnly;
        self->filter_inits = flags & ddeml::kHelloFilterInits;
        if (flags & ddeml::kHelloMonitor) {
            // The others hear of the new monitor before it is welcomed: once it knows it is on,
            // every program's next event reaches it.
            self->client_only = true;
            self->monitor_mask = flags & kMonitorFlags;
            update_monitor_mask();
        } else if (m_monitor_mask) {
            self->channel->send(message(DeskMsg::MonitorMask).u32(m_monitor_mask).take());
        }
        self->channel->send(message(DeskMsg::Welcome).u32(id).take());
        // An instance whose desktop server died missed the names registered since: it hears them.
        if (flags & ddeml::kHelloRejoin)
            for (const auto& [other, instance] : m_instances)
                if (other != id && instance.greeted)
                    for (const auto& name : instance.names)
                        self->channel->send(Writer(static_cast<uint8_t>(DeskMsg::Registered))
                                                .str(name)
                                                .str(instance_name(name, other))
                                                .u32(m_announced)
                                                .take());
        return true;
    }
    case DeskMsg::SetFilter: {
        uint8_t on = in.u8();
        if (!in.complete())
            return false;
        self->filter_inits = on != 0;
        return true;
    }
    case DeskMsg::Register: {
        uint32_t seq = in.u32();
        std::string name = in.str();
        if (!in.complete() || !valid_service(name) || self->client_only)
            return false;
        if (!has_name(*self, name)) {
            self->names.push_back(name);
            broadcast(static_cast<uint8_t>(DeskMsg::Registered), *self, name);
        }
        self->channel->send(message(DeskMsg::Ack).u32(seq).take());
        return true;
    }
    case DeskMsg::Unregister: {
        uint32_t seq = in.u32();
        std::string name = in.str();
        if (!in.complete())
            return false;
        std::vector<std::string> gone;
        for (auto it = self->names.begin(); it != self->names.end();) {
            if (name.empty() || equals_ignoring_case(*it, name)) {
                gone.push_back(*it);
                it = self->names.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& each : gone)
            broadcast_unregistered(*self, each);
        self->channel->send(message(DeskMsg::Ack).u32(seq).take());
        return true;
    }
    case DeskMsg::Connect: {
        Request request;
        request.client = id;
        request.req = in.u32();
        request.wild = in.u8() != 0;
        request.service = in.str();
        request.topic = in.str();
        request.has_ctx = in.u8() != 0;
        in.raw(request.ctx, sizeof request.ctx);
        request.client_conv = in.u32();
        bool paired = in.u8() != 0;
        // How long the client waits for the answer, when it says (a program of an older build
        // does not): no server and no node is waited for longer.
        if (in.ok() && !in.complete())
            request.wait = answer_within(std::chrono::milliseconds(in.u32()));
        if (in.ok() && !in.complete())
            request.skip = in.u32();
        if (paired)
            request.server_end.reset(self->channel->take_fd());
        if (!in.complete() || (paired && request.server_end.fd < 0))
            return false;
        start_request(std::move(request));
        return true;
    }
    case DeskMsg::AskAnswer: {
        uint32_t ask = in.u32();
        bool accept = in.u8() != 0;
        bool returned = in.u8() != 0;
        int fd = returned ? self->channel->take_fd() : -1;
        if (!in.complete() || (returned && fd < 0)) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        answer(id, ask, accept, {}, fd);
        return true;
    }
    case DeskMsg::WildAnswer: {
        uint32_t ask = in.u32();
        uint32_t count = in.u32();
        if (!in.ok() || count > ddeml::kMaxWildPairs)
            return false;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (uint32_t i = 0; i < count && in.ok(); ++i) {
            std::string service = in.str();
            std::string topic = in.str();
            pairs.emplace_back(std::move(service), std::move(topic));
        }
        if (!in.complete())
            return false;
        answer(id, ask, !pairs.empty(), pairs);
        return true;
    }
    case DeskMsg::Report:
        relay_report(*self, payload + 1, size - 1);
        return true;
    default:
        return false;
    }
}

void DesktopServer::start_request(Request request)
{
    // "\\NODE\NAME" is served on NODE's desktop; a connection to any service stays here.
    if (!request.wild && net::Router::routes(request.service)) {
        route(request);
        return;
    }
    // The servers that registered the name come first, in the order they registered; servers that
    // see every request (no connection filter) come after them.
    auto serves = [&](uint32_t id, const Instance& instance) {
        return id != request.skip && instance.greeted && !instance.client_only && instance.channel->is_open();
    };
    for (const auto& [id, instance] : m_instances) {
        std::string spelled;
        if (!serves(id, instance))
            continue;
        if (request.service.empty() ? !instance.names.empty() || !instance.filter_inits
                                    : has_name(instance, request.service, &spelled))
            request.candidates.push_back({id, spelled});
    }
    if (!request.service.empty())
        for (const auto& [id, instance] : m_instances)
            if (serves(id, instance) && !instance.filter_inits && !has_name(instance, request.service))
                request.candidates.push_back({id, request.service});
    ask_next(std::move(request));
}

void DesktopServer::route(const Request& request)
{
    uint32_t client = request.client, req = request.req;
    std::string asked = request.service;
    m_router.connect(request.service, request.topic, request.has_ctx, request.ctx, request.wait,
                     [this, client, req, asked](int fd, const std::string& service, const std::string& topic) {
                         if (Instance* to = find(client)) {
                             const std::string& name = valid_name(service) ? service : asked;
                             if (fd >= 0)
                                 to->channel->send(
                                     message(DeskMsg::ConnectResult).u32(req).str(name).str(topic).u32(0).take(), fd);
                             to->channel->send(message(DeskMsg::ConnectDone).u32(req).take());
                         }
                         if (fd >= 0)
                             ::close(fd);
                     });
}

void DesktopServer::ask_next(Request request)
{
    while (!request.candidates.empty()) {
        Candidate candidate = request.candidates.front();
        request.candidates.pop_front();
        Instance* server = find(candidate.instance);
        if (!server)
            continue;
        uint32_t ask = m_next_ask++;
        if (m_next_ask == 0)
            m_next_ask = 1;
        request.asked = candidate;
        // A single connection: the pair is made now, the client holds its end while the server is
        // asked, and a server that accepts says so on the channel itself: no trip back through here.
        // The client made the channel and holds its end (or an earlier server handed the server's
        // end back); otherwise the pair is made here and the client is offered its end.
        int fds[2] = {-1, -1};
        Instance* client = find(request.client);
        bool made_here = !request.wild && request.server_end.fd < 0;
        if (!request.wild && !client)
            break;
        if (made_here && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            break;
        if (!request.wild && !made_here)
            fds[0] = request.server_end.release();
        // The server first: its answer is what the client waits for.
        Writer ask_frame = message(DeskMsg::Ask);
        ask_frame.u32(ask)
            .u8(request.wild)
            .str(candidate.service)
            .str(request.topic)
            .u8(request.has_ctx)
            .raw(request.ctx, sizeof request.ctx)
            .u32(request.client)
            .u32(request.client_conv);
        if (request.wild) {
            server->channel->send(ask_frame.take());
        } else {
            // The first server for a name that takes the connection gives the client a door to
            // it, good until the name is next announced.
            bool door = !candidate.service.empty() && request.client != candidate.instance &&
                        first_holder(candidate.service) == candidate.instance;
            ask_frame.u32(door ? m_announced + 1 : 0);
            const std::string& name = candidate.service.empty() && !server->names.empty() ? server->names.front()
                                                                                         : candidate.service;
            std::string offer = message(DeskMsg::Offer)
                                    .u32(request.req)
                                    .str(name)
                                    .str(request.topic)
                                    .u32(candidate.instance)
                                    .take();
            server->channel->send_taking(ask_frame.take(), fds[0]);
            if (made_here)
                client->channel->send_taking(std::move(offer), fds[1]);
        }
        auto ask_timeout = request.wait.count() > 0 ? std::min(request.wait, kAskTimeout) : kAskTimeout;
        request.timer = m_loop.add_timer(ask_timeout, false, [this, ask] {
            auto it = m_asks.find(ask);
            if (it == m_asks.end())
                return;
            it->second.timer = 0;
            answer(it->second.asked.instance, ask, false, {});
        });
        m_asks.emplace(ask, std::move(request));
        return;
    }
    finish(request);
}

void DesktopServer::finish(Request& request)
{
    if (Instance* client = find(request.client))
        client->channel->send(message(DeskMsg::ConnectDone).u32(request.req).take());
}

void DesktopServer::answer(uint32_t from, uint32_t ask, bool accept,
                           const std::vector<std::pair<std::string, std::string>>& pairs, int returned_fd)
{
    HeldFd returned;
    returned.reset(returned_fd);
    auto it = m_asks.find(ask);
    if (it == m_asks.end() || it->second.asked.instance != from)
        return;
    Request request = std::move(it->second);
    if (!accept && returned.fd >= 0)
        request.server_end = std::move(returned);
    m_asks.erase(it);
    if (request.timer)
        m_loop.remove_timer(request.timer);
    request.timer = 0;
    if (!find(request.client))
        return; // the client has gone: the question is moot
    if (request.wild) {
        for (const auto& [service, topic] : pairs)
            if (valid_name(service) && valid_name(topic))
                pair(request, service, topic);
        ask_next(std::move(request));
        return;
    }
    if (accept)
        return; // the server has answered the client on their channel

    ask_next(std::move(request));
}

void DesktopServer::pair(Request& request, const std::string& service, const std::string& topic)
{
    Instance* server = find(request.asked.instance);
    Instance* client = find(request.client);
    if (!server || !client)
        return;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    // A connection to "any service" goes by the first name the server registered.
    const std::string& name = service.empty() && !server->names.empty() ? server->names.front() : service;
    server->channel->send(message(DeskMsg::Connected)
                              .u32(0)
                              .str(name)
                              .str(topic)
                              .u8(request.has_ctx)
                              .raw(request.ctx, sizeof request.ctx)
                              .u32(request.client)
                              .take(),
                          fds[0]);
    client->channel->send(message(DeskMsg::ConnectResult)
                              .u32(request.req)
                              .str(name)
                              .str(topic)
                              .u32(request.asked.instance)
                              .take(),
                          fds[1]);
    ::close(fds[0]);
    ::close(fds[1]);
}

// The first server the desktop asks for a name: the first instance, in the order they joined, that
// serves and has registered it.
uint32_t DesktopServer::first_holder(const std::string& service) const
{
    for (const auto& [id, instance] : m_instances)
        if (instance.greeted && !instance.client_only && instance.channel->is_open() && has_name(instance, service))
            return id;
    return 0;
}

void DesktopServer::drop(uint32_t id)
{
    auto it = m_instances.find(id);
    if (it == m_instances.end())
        return;
    Instance gone = std::move(it->second);
    m_instances.erase(it);
    if (gone.monitor_mask)
        update_monitor_mask();
    if (gone.greet_timer)
        m_loop.remove_timer(gone.greet_timer);
    for (const auto& name : gone.names)
        broadcast_unregistered(gone, name);
    // Questions put to the instance that left count as refusals; its own requests end.
    std::vector<uint32_t> open;
    for (const auto& [ask, request] : m_asks)
        if (request.asked.instance == id || request.client == id)
            open.push_back(ask);
    for (uint32_t ask : open) {
        auto found = m_asks.find(ask);
        if (found == m_asks.end())
            continue;
        if (found->second.client == id) {
            if (found->second.timer)
                m_loop.remove_timer(found->second.timer);
            m_asks.erase(found);
        } else {
            answer(id, ask, false, {});
        }
    }
}

} // namespace win16::desktop
