// The client's side of a connection: DdeConnect and DdeConnectList through the desktop server, the
// server's offer and accept, and DdeReconnect.
#include "Instance.h"
#include "InstanceMessages.h"

#include "StringTable.h"
#include "win16/ddeml/Desktop.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace win16::ddeml {

namespace {

// DdeReconnect starts each lost advise loop again, waiting this long for each.
constexpr DWORD kReconnectAdviseTimeout = 5000;

// "\\NODE\Name": this host's node is local and loses its prefix; the desktop server carries other
// nodes' names to their machines. False for a name that cannot be connected to.
bool strip_local_node(std::string& service, bool wild)
{
    if (service.size() <= 2 || service[0] != '\\' || service[1] != '\\')
        return true;
    size_t end = service.find('\\', 2);
    std::string node = service.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string short_host = host;
    if (auto dot = short_host.find('.'); dot != std::string::npos)
        short_host.resize(dot);
    std::string folded = fold_case(node);
    bool local = end != std::string::npos && end + 1 < service.size() &&
                 (folded == "." || folded == "localhost" || folded == fold_case(host) ||
                  folded == fold_case(short_host));
    if (end == std::string::npos || end + 1 >= service.size() || (wild && !local))
        return false;
    if (local)
        service = service.substr(end + 1);
    return true;
}

} // namespace

bool Instance::take_offer(Reader& in)
{
    auto reply = read_connect_reply(in, m_desk->take_fd());
    if (!reply)
        return false;
    auto it = m_connects.find(reply->req);
    if (it == m_connects.end() || it->second.done || !it->second.convs.empty()) {
        ::close(reply->fd); // given up or already connected: the server sees the end at once
        return true;
    }
    HCONV handle = it->second.hconv && !Registry::the().conversations.count(it->second.hconv) ? it->second.hconv : 0;
    auto conv = add_conversation(true, reply->fd, reply->service, reply->topic, reply->server, handle);
    conv->offered = true;
    conv->offer_req = reply->req;
    conv->context = it->second.context;
    return true;
}

bool Instance::take_accept(const std::shared_ptr<Conversation>& conv, Reader& in)
{
    HCONV partner = in.u32();
    uint32_t server = in.u32();
    std::string service = in.str();
    std::string topic = in.str();
    uint32_t door_as_of = 0;
    bool with_door = false;
    if (in.ok() && !in.complete()) {
        door_as_of = in.u32();
        with_door = in.u8() != 0;
    }
    int door_fd = with_door ? conv->channel->take_fd() : -1;
    if (!in.complete() || topic.empty() || (with_door && door_fd < 0)) {
        if (door_fd >= 0)
            ::close(door_fd);
        return false;
    }
    if (door_fd >= 0 && server != 0)
        add_door(true, server, door_fd);
    else if (door_fd >= 0)
        ::close(door_fd);
    conv->offered = false;
    conv->partner_conv = partner;
    conv->partner_instance = server;
    conv->self = server == m_desk_id;
    // The names as the server spells them.
    for (auto [hsz, text] : {std::pair{&conv->service, &service}, std::pair{&conv->topic, &topic}}) {
        HSZ fresh = StringTable::the().add(0, *text);
        if (*hsz)
            StringTable::the().release(0, *hsz);
        *hsz = fresh;
    }
    auto it = m_connects.find(conv->offer_req);
    if (it == m_connects.end() || it->second.done || !it->second.convs.empty()) {
        disconnect(conv); // the connect ended meanwhile
        return true;
    }
    if (it->second.service_req && StringTable::the().keep(0, it->second.service_req))
        conv->service_req = it->second.service_req;
    it->second.convs.push_back(conv->handle);
    it->second.done = true;
    if (door_as_of)
        learn_door_name(service, server, door_as_of);
    return true;
}

std::shared_ptr<Conversation> Instance::reconnect(const std::shared_ptr<Conversation>& conv)
{
    if (!conv->client) {
        set_error(DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    if (!conv->terminated)
        return conv; // nothing to mend
    HSZ service = conv->service_req ? conv->service_req : conv->service;
    CONVCONTEXT context = conv->context;
    auto handles = connect(service, conv->topic, &context, false);
    if (handles.empty())
        return nullptr;
    auto fresh = Registry::the().conversation(handles.front());
    if (!fresh)
        return nullptr;
    fresh->user = conv->user;
    // The advise loops of the old conversation start again on the new one.
    std::vector<Link> links = conv->lost_links;
    for (const auto& link : links)
        transact(fresh, std::nullopt, link.item, link.format, XTYP_ADVSTART | link.flags, kReconnectAdviseTimeout,
                 nullptr);
    disconnect(conv);
    return fresh;
}

void Instance::set_connect_wait(DWORD milliseconds)
{
    m_connect_wait = std::clamp(std::chrono::milliseconds(milliseconds), kMinConnectWait, kMaxConnectWait);
}

std::vector<HCONV> Instance::connect(HSZ service, HSZ topic, const CONVCONTEXT* context, bool wild)
{
    std::string service_text = service ? name_of(service) : std::string();
    std::string topic_text = topic ? name_of(topic) : std::string();
    if ((service && service_text.empty()) || (topic && topic_text.empty())) {
        set_error(DMLERR_INVALIDPARAMETER);
        return {};
    }
    if (!strip_local_node(service_text, wild)) {
        set_error(DMLERR_NO_CONV_ESTABLISHED);
        return {};
    }
    if (!m_desk || !m_desk->is_open()) {
        set_error(DMLERR_SYS_ERROR);
        return {};
    }
    if (is_monitor()) {
        set_error(DMLERR_DLL_USAGE);
        return {};
    }
    auto self = shared_from_this();
    uint32_t req = open_connect_request(service, context, wild);
    if (monitored(MF_SENDMSGS))
        report_initiate(WM_DDE_INITIATE, 0, service_text, topic_text);
    int server_end = wild ? -1 : offer_own_channel(req, service_text, topic_text);
    // A list gathers every server's answer: only a single connection is the caller's to bound.
    auto wait = wild ? kMaxConnectWait : m_connect_wait;
    auto deadline = Clock::now() + wait;
    // The server that took the last connection by this name may be asked directly.
    DoorOutcome door = wild ? DoorOutcome{} : ask_through_door(req, service_text, topic_text, context, server_end, wait);
    if (door.accepted)
        return close_connect_request(req);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        if (server_end >= 0)
            ::close(server_end);
        return close_connect_request(req);
    }
    send_connect(req, wild, service_text, topic_text, context, server_end, left, door.skip);
    while (!m_connects[req].done && m_desk && m_desk->is_open() && Clock::now() < deadline)
        m_loop->pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(100));
    if (wild)
        wait_for_partners(req, deadline);
    return close_connect_request(req);
}

uint32_t Instance::open_connect_request(HSZ service, const CONVCONTEXT* context, bool wild)
{
    uint32_t req = m_next_req++;
    ConnectRequest& request = m_connects[req];
    request.context = context ? *context : default_context();
    request.hconv = wild ? 0 : Registry::the().new_handle();
    if (service && StringTable::the().keep(0, service))
        request.service_req = service;
    return req;
}

// A single connection brings its own channel: the server asked accepts on it, straight to this
// end, and a refusal hands it back to the desktop for the next server. The server's end, or -1.
int Instance::offer_own_channel(uint32_t req, const std::string& service, const std::string& topic)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    const ConnectRequest& request = m_connects[req];
    auto conv = add_conversation(true, fds[0], service, topic, 0, request.hconv);
    conv->offered = true;
    conv->offer_req = req;
    conv->context = request.context;
    return fds[1];
}

void Instance::send_connect(uint32_t req, bool wild, const std::string& service, const std::string& topic,
                            const CONVCONTEXT* context, int server_end, std::chrono::milliseconds wait,
                            uint32_t skip)
{
    const ConnectRequest& request = m_connects[req];
    Writer out = desk(DeskMsg::Connect);
    out.u32(req).u8(wild).str(service).str(topic).u8(context != nullptr);
    out.raw(context ? static_cast<const void*>(context) : static_cast<const void*>(&request.context),
            sizeof(CONVCONTEXT));
    out.u32(request.hconv).u8(server_end >= 0);
    // The desktop asks no server and opens no node link for longer than this connect waits.
    out.u32(static_cast<uint32_t>(wait.count()));
    out.u32(skip);
    if (server_end >= 0)
        m_desk->send_taking(out.take(), server_end);
    else
        m_desk->send(out.take());
}

// Each server of a list tells its handle first thing on the channel: have them all, so that
// DdeQueryConvInfo names every partner from the start.
void Instance::wait_for_partners(uint32_t req, Clock::time_point deadline)
{
    auto partners_known = [&] {
        for (HCONV handle : m_connects[req].convs)
            if (auto conv = Registry::the().conversation(handle); conv && !conv->terminated && !conv->partner_conv)
                return false;
        return true;
    };
    auto partner_deadline = std::min(deadline, Clock::now() + std::chrono::seconds(5));
    while (!partners_known() && Clock::now() < partner_deadline)
        m_loop->pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(100));
}

// The request ends: offers not accepted by now are dropped, and the conversations made are the
// connect's result.
void Instance::drop_unanswered_offers(uint32_t req)
{
    std::vector<std::shared_ptr<Conversation>> unanswered;
    for (auto& [handle, conv] : Registry::the().conversations)
        if (conv->instance == m_id && conv->offered && conv->offer_req == req)
            unanswered.push_back(conv);
    for (auto& conv : unanswered)
        disconnect(conv);
}

std::vector<HCONV> Instance::close_connect_request(uint32_t req)
{
    auto done = m_connects.extract(req);
    if (done.mapped().door_fd >= 0)
        ::close(done.mapped().door_fd);
    drop_unanswered_offers(req);
    if (done.mapped().service_req)
        StringTable::the().release(0, done.mapped().service_req);
    std::vector<HCONV> convs;
    for (HCONV handle : done.mapped().convs)
        if (auto conv = Registry::the().conversation(handle); conv && !conv->terminated)
            convs.push_back(handle);
    if (convs.empty())
        set_error(DMLERR_NO_CONV_ESTABLISHED);
    return convs;
}

bool Instance::take_connect_result(Reader& in)
{
    auto reply = read_connect_reply(in, m_desk->take_fd());
    if (!reply)
        return false;
    auto it = m_connects.find(reply->req);
    if (it == m_connects.end() || it->second.done) {
        ::close(reply->fd); // the connect has given up waiting: the server sees the end at once
        return true;
    }
    auto conv = add_conversation(true, reply->fd, reply->service, reply->topic, reply->server);
    conv->channel->send(conv_msg(ConvMsg::Partner).u32(conv->handle).take());
    if (it->second.service_req && StringTable::the().keep(0, it->second.service_req))
        conv->service_req = it->second.service_req;
    conv->context = it->second.context;
    it->second.convs.push_back(conv->handle);
    return true;
}

} // namespace win16::ddeml
