// Doors: once the first server for a name has taken a client's connection, the desktop gives the
// two a channel of their own, and the client's next connections by that name go straight to the
// server over it (the server answers on the conversation's channel as it does when the desktop
// asks). The desktop made the door between two of its instances, so who may connect is what it
// checked; a refusal, no answer or a name that has moved sends the client back to the desktop.
#include "Instance.h"
#include "InstanceMessages.h"

#include "win16/ddeml/Desktop.h"

#include <algorithm>
#include <utility>
#include <unistd.h>

namespace win16::ddeml {

namespace {

// How long a server at a door may take to answer, as when the desktop asks it.
constexpr std::chrono::milliseconds kDoorAskTimeout{5000};

Writer door_msg(DoorMsg kind) { return Writer(static_cast<uint8_t>(kind)); }

} // namespace

void Instance::add_door(bool client_side, uint32_t other, int fd)
{
    auto& doors = client_side ? m_client_doors : m_server_doors;
    if (auto old = doors.find(other); old != doors.end()) {
        old->second->on_close = nullptr;
        old->second->close();
        doors.erase(old);
    }
    auto door = Channel::create_cloexec(fd); // it came with MSG_CMSG_CLOEXEC
    std::weak_ptr<Instance> weak = weak_from_this();
    const Channel* raw = door.get();
    door->on_frame = [weak, client_side, other](const char* p, size_t n) {
        auto self = weak.lock();
        return self ? self->door_frame(client_side, other, p, n) : true;
    };
    door->on_close = [weak, client_side, other, raw] {
        if (auto self = weak.lock())
            self->door_closed(client_side, other, raw);
    };
    doors[other] = door;
    door->start();
}

bool Instance::door_frame(bool client_side, uint32_t other, const char* payload, size_t size)
{
    auto& doors = client_side ? m_client_doors : m_server_doors;
    auto it = doors.find(other);
    if (!m_alive || it == doors.end())
        return true;
    std::shared_ptr<Channel> door = it->second;
    Reader in(payload + 1, size - 1);
    auto kind = static_cast<DoorMsg>(static_cast<uint8_t>(payload[0]));
    int fd = door->take_fd();
    if (client_side && kind == DoorMsg::Refused)
        return take_door_refusal(in, fd);
    if (!client_side && kind == DoorMsg::Ask)
        return serve_door_ask(other, door, in, fd);
    if (fd >= 0)
        ::close(fd);
    return false;
}

void Instance::door_closed(bool client_side, uint32_t other, const Channel* channel)
{
    auto& doors = client_side ? m_client_doors : m_server_doors;
    auto it = doors.find(other);
    if (it == doors.end() || it->second.get() != channel)
        return;
    doors.erase(it);
    if (client_side)
        std::erase_if(m_door_names, [other](const auto& entry) { return entry.second == other; });
}

void Instance::close_doors()
{
    for (auto* doors : {&m_client_doors, &m_server_doors}) {
        for (auto& [other, door] : *doors) {
            door->on_close = nullptr;
            door->close();
        }
        doors->clear();
    }
    m_door_names.clear();
    m_announcements.clear(); // numbered by the desktop server that is gone
}

void Instance::learn_door_name(const std::string& service, uint32_t server, uint32_t as_of)
{
    std::string folded = fold_case(service);
    auto door = m_client_doors.find(server);
    if (door == m_client_doors.end() || !door->second->is_open())
        return;
    // An announcement of the name made after the desktop's question may have been read already.
    if (auto last = m_announcements.find(folded); last != m_announcements.end() && last->second >= as_of)
        return;
    m_door_names[folded] = server;
}

void Instance::forget_door_name(const std::string& name, uint32_t number)
{
    std::string folded = fold_case(name);
    m_door_names.erase(folded);
    if (number) {
        uint32_t& last = m_announcements[folded];
        last = std::max(last, number);
    }
}

std::shared_ptr<Channel> Instance::door_for(const std::string& service, uint32_t& server) const
{
    if (service.empty())
        return nullptr;
    auto name = m_door_names.find(fold_case(service));
    if (name == m_door_names.end())
        return nullptr;
    auto door = m_client_doors.find(name->second);
    if (door == m_client_doors.end() || !door->second->is_open())
        return nullptr;
    server = name->second;
    return door->second;
}

// ---- The client at a door ----------------------------------------------------------------------

Instance::DoorOutcome Instance::ask_through_door(uint32_t req, const std::string& service, const std::string& topic,
                                                 const CONVCONTEXT* context, int& server_end,
                                                 std::chrono::milliseconds wait)
{
    uint32_t server = 0;
    std::shared_ptr<Channel> door = door_for(service, server);
    if (!door || server_end < 0)
        return {};
    ConnectRequest& request = m_connects[req];
    Writer out = door_msg(DoorMsg::Ask);
    out.u32(req).str(service).str(topic).u8(context != nullptr);
    out.raw(context ? static_cast<const void*>(context) : static_cast<const void*>(&request.context),
            sizeof(CONVCONTEXT));
    out.u32(request.hconv);
    if (!door->send_taking(out.take(), server_end)) {
        server_end = -1;
        return {};
    }
    server_end = -1;
    request.door_waiting = true;
    // As the desktop asks a server: some of the wait is left for the next one.
    auto margin = std::min<std::chrono::milliseconds>(wait / 10, std::chrono::milliseconds(250));
    auto deadline = Clock::now() + std::min(wait - margin, kDoorAskTimeout);
    auto answered = [&] {
        const ConnectRequest& now = m_connects[req];
        return now.done || now.door_refused;
    };
    while (!answered() && door->is_open() && m_desk && m_desk->is_open() && Clock::now() < deadline)
        m_loop->pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(100));
    ConnectRequest& after = m_connects[req];
    after.door_waiting = false;
    if (after.done)
        return {true, 0}; // taken (or the desktop lost): the request ends as it stands
    if (after.door_refused) {
        server_end = std::exchange(after.door_fd, -1);
        if (!after.door_asked)
            forget_door_name(service, 0); // no longer the server's name: the desktop decides
        return {false, after.door_asked ? server : 0};
    }
    // No answer: the server keeps the channel it was given, which is closed on this side so that
    // a late acceptance finds nobody; the desktop gets a new one and passes that server over.
    drop_unanswered_offers(req);
    server_end = offer_own_channel(req, service, topic);
    return {false, door->is_open() ? server : 0};
}

bool Instance::take_door_refusal(Reader& in, int fd)
{
    uint32_t req = in.u32();
    bool asked = in.u8() != 0;
    if (!in.complete() || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    auto it = m_connects.find(req);
    if (it == m_connects.end() || !it->second.door_waiting || it->second.door_refused) {
        ::close(fd); // given up waiting meanwhile
        return true;
    }
    it->second.door_refused = true;
    it->second.door_asked = asked;
    it->second.door_fd = fd;
    return true;
}

// ---- The server at a door ----------------------------------------------------------------------

bool Instance::serve_door_ask(uint32_t client, const std::shared_ptr<Channel>& door, Reader& in, int fd)
{
    Ask ask;
    ask.id = in.u32();
    ask.service = in.str();
    ask.topic = in.str();
    ask.has_ctx = in.u8() != 0;
    in.raw(&ask.context, sizeof ask.context);
    ask.client_conv = in.u32();
    ask.client = client;
    ask.fd = fd;
    ask.door = door;
    if (!in.complete() || fd < 0 || ask.topic.empty()) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Only a name this server holds now is asked about here, in its own spelling, as the
    // desktop would ask it.
    auto mine = std::find_if(m_names.begin(), m_names.end(),
                             [&](const std::string& name) { return fold_case(name) == fold_case(ask.service); });
    if (mine == m_names.end() || !m_alive) {
        refuse_on_door(ask, false);
        return true;
    }
    ask.service = *mine;
    std::vector<std::pair<std::string, std::string>> pairs;
    answer_ask(ask, ask_callback(ask, pairs));
    return true;
}

void Instance::refuse_on_door(const Ask& ask, bool asked)
{
    if (ask.door && ask.door->is_open())
        ask.door->send_taking(door_msg(DoorMsg::Refused).u32(ask.id).u8(asked).take(), ask.fd);
    else
        ::close(ask.fd); // the client sees the refusal as the channel's end
}

} // namespace win16::ddeml
