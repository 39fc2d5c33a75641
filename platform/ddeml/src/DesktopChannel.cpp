// The instance's channel to the desktop server: joining it, the messages it sends, and joining the
// next one when it has gone.
#include "Instance.h"
#include "InstanceMessages.h"

#include "TempNames.h"
#include "win16/ddeml/Desktop.h"

#include <unistd.h>

namespace win16::ddeml {

namespace {

constexpr auto kDeskTimeout = std::chrono::seconds(10);
// How often an instance whose desktop server has gone tries to reach a new one.
constexpr auto kRejoinInterval = std::chrono::milliseconds(1000);

} // namespace

bool Instance::open_desktop(bool rejoin)
{
    // A desktop server on its way out may take a connection and close it unanswered: try again,
    // which starts a new one.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = connect_desktop();
        if (fd < 0)
            return false;
        m_welcomed = false;
        m_desk = Channel::create(fd);
        std::weak_ptr<Instance> weak = weak_from_this();
        m_desk->on_frame = [weak](const char* p, size_t n) {
            auto self = weak.lock();
            return self ? self->desk_frame(p, n) : true;
        };
        m_desk->on_close = [weak] {
            if (auto self = weak.lock())
                self->desk_closed();
        };
        m_desk->start();
        uint32_t flags = 0;
        if (m_flags & APPCMD_CLIENTONLY)
            flags |= kHelloClientOnly;
        if (m_flags & APPCMD_FILTERINITS)
            flags |= kHelloFilterInits;
        if (rejoin)
            flags |= kHelloRejoin;
        if (is_monitor())
            flags |= kHelloClientOnly | kHelloMonitor | (m_flags & MF_MASK);
        m_desk->send(desk(DeskMsg::Hello).u32(static_cast<uint32_t>(getpid())).u32(flags).take());
        auto deadline = Clock::now() + kDeskTimeout;
        while (!m_welcomed && m_desk->is_open() && Clock::now() < deadline)
            m_loop->pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(100));
        if (m_welcomed)
            return true;
        auto old = m_desk;
        m_desk = nullptr;
        old->on_close = nullptr;
        old->close();
    }
    return false;
}

void Instance::desk_closed()
{
    if (!m_alive || !m_welcomed)
        return;
    m_welcomed = false;
    m_monitor_mask = 0; // the next desktop server says what its monitors watch
    close_doors();      // they lead to instances by this desktop's numbers
    // The desktop server is the system: without it no name is heard and no connection is made.
    // The program hears of it; meanwhile its conversations go on over their own channels, and
    // the instance joins the next desktop server with its names.
    std::weak_ptr<Instance> weak = weak_from_this();
    m_loop->defer([weak] {
        if (auto self = weak.lock(); self && self->alive())
            self->call(XTYP_ERROR, 0, 0, 0, 0, 0, DMLERR_SYS_ERROR, 0);
    });
    m_loop->defer([weak] {
        if (auto self = weak.lock(); self && self->alive())
            self->rejoin();
    });
}

void Instance::rejoin()
{
    if (!m_alive || m_welcomed || m_rejoin_timer)
        return;
    auto self = shared_from_this();
    // Connection requests put to the old server have no answer coming.
    for (auto& [req, request] : m_connects)
        request.done = true;
    if (m_desk) {
        m_desk->on_close = nullptr;
        m_desk->close();
        m_desk = nullptr;
    }
    if (!open_desktop(true)) {
        m_desk = nullptr;
        std::weak_ptr<Instance> weak = weak_from_this();
        m_rejoin_timer = m_loop->add_timer(kRejoinInterval, false, [weak] {
            if (auto again = weak.lock()) {
                again->m_rejoin_timer = 0;
                again->rejoin();
            }
        });
        return;
    }
    // The names again, as the program registered them; each is announced to the desktop anew.
    std::vector<std::string> names = m_names;
    for (const auto& name : names) {
        uint32_t seq = m_next_seq++;
        m_desk->send(desk(DeskMsg::Register).u32(seq).str(name).take());
        if (!wait_desk_ack(seq))
            return; // gone again: its end starts the next round
    }
}

bool Instance::wait_desk_ack(uint32_t seq)
{
    auto deadline = Clock::now() + kDeskTimeout;
    auto self = shared_from_this();
    while (!m_acks.count(seq)) {
        if (!m_desk || !m_desk->is_open() || Clock::now() >= deadline)
            return false;
        m_loop->pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(100));
    }
    m_acks.erase(seq);
    return true;
}

bool Instance::desk_frame(const char* payload, size_t size)
{
    if (!m_alive)
        return true;
    Reader in(payload + 1, size - 1);
    switch (static_cast<DeskMsg>(static_cast<uint8_t>(payload[0]))) {
    case DeskMsg::Welcome:
        // Only the first one counts: a later one, well-formed or not, must not unmake the
        // instance's place on the desktop (it would no longer rejoin when the channel ends).
        if (m_welcomed)
            return true;
        m_desk_id = in.u32();
        m_welcomed = in.complete();
        return m_welcomed;
    case DeskMsg::Ack: {
        uint32_t seq = in.u32();
        if (!in.complete())
            return false;
        m_acks.insert(seq);
        return true;
    }
    case DeskMsg::Registered:
    case DeskMsg::Unregistered: {
        bool reg = static_cast<DeskMsg>(static_cast<uint8_t>(payload[0])) == DeskMsg::Registered;
        std::string name = in.str();
        std::string specific = in.str();
        uint32_t number = in.ok() && !in.complete() ? in.u32() : 0;
        // An announcement this instance cannot read is dropped alone; the channel stays.
        if (!in.complete() || name.empty() || specific.empty())
            return true;
        forget_door_name(name, number); // the first server for the name may be another now
        TempNames names;
        HSZ h1 = names.add(name);
        HSZ h2 = names.add(specific);
        call(reg ? XTYP_REGISTER : XTYP_UNREGISTER, 0, 0, h1, h2, 0, 0, 0);
        return true;
    }
    case DeskMsg::Ask:
        return serve_ask(in);
    case DeskMsg::Offer:
        return take_offer(in);
    case DeskMsg::MonitorMask: {
        uint32_t mask = in.u32();
        if (!in.complete())
            return false;
        m_monitor_mask = is_monitor() ? 0 : mask & MF_MASK; // a monitor reports nothing itself
        return true;
    }
    case DeskMsg::Event:
        return take_event(in);
    case DeskMsg::Connected:
        return serve_connected(in);
    case DeskMsg::ConnectResult:
        return take_connect_result(in);
    case DeskMsg::ConnectDone: {
        uint32_t req = in.u32();
        if (!in.complete())
            return false;
        if (auto it = m_connects.find(req); it != m_connects.end())
            it->second.done = true;
        return true;
    }
    default:
        return false;
    }
}

} // namespace win16::ddeml
