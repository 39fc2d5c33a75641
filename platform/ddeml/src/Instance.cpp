#include "Instance.h"

#include "DataTable.h"
#include "StringTable.h"
#include "TempNames.h"
#include "win16/ddeml/Desktop.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace win16::ddeml {

namespace {

using Clock = EventLoop::Clock;

constexpr auto kDeskTimeout = std::chrono::seconds(10);
// How often an instance whose desktop server has gone tries to reach a new one.
constexpr auto kRejoinInterval = std::chrono::milliseconds(1000);
// DdeReconnect starts each lost advise loop again, waiting this long for each.
constexpr DWORD kReconnectAdviseTimeout = 5000;

Writer desk(DeskMsg kind) { return Writer(static_cast<uint8_t>(kind)); }
Writer conv_msg(ConvMsg kind) { return Writer(static_cast<uint8_t>(kind)); }

std::string name_of(HSZ hsz)
{
    const std::string* text = StringTable::the().text(hsz);
    return text ? *text : std::string();
}

CONVCONTEXT default_context()
{
    CONVCONTEXT cc {};
    cc.cb = sizeof(CONVCONTEXT);
    cc.iCodePage = CP_WINANSI;
    return cc;
}

UINT timeout_error(UINT type)
{
    switch (type & ~(XTYPF_NODATA | XTYPF_ACKREQ)) {
    case XTYP_REQUEST:
        return DMLERR_DATAACKTIMEOUT;
    case XTYP_POKE:
        return DMLERR_POKEACKTIMEOUT;
    case XTYP_EXECUTE:
        return DMLERR_EXECACKTIMEOUT;
    case XTYP_ADVSTART:
        return DMLERR_ADVACKTIMEOUT;
    case XTYP_ADVSTOP:
        return DMLERR_UNADVACKTIMEOUT;
    default:
        return DMLERR_SYS_ERROR;
    }
}

void drop_links(Conversation& conv)
{
    for (auto& link : conv.links)
        StringTable::the().release(0, link.item);
    conv.links.clear();
}

void drop_pending(Conversation& conv, UINT error)
{
    for (auto& [xid, pending] : conv.pending) {
        if (!pending->done) {
            pending->done = true;
            pending->error = error;
        }
        // A synchronous waiter releases its own item; the others are released here.
        if (pending->async && pending->item)
            StringTable::the().release(0, pending->item);
    }
    conv.pending.clear();
}

} // namespace

// ---- Registry -------------------------------------------------------------------------------

Registry& Registry::the()
{
    // Never destroyed: its channels belong to the thread's event loop, which is gone by the time
    // static objects are destroyed. At exit the kernel closes the channels and peers see the end.
    static Registry* registry = new Registry;
    return *registry;
}

std::shared_ptr<Instance> Registry::instance(DWORD id)
{
    auto it = instances.find(id);
    return it == instances.end() ? nullptr : it->second;
}

std::shared_ptr<Conversation> Registry::conversation(HCONV handle)
{
    auto it = conversations.find(handle);
    return it == conversations.end() ? nullptr : it->second;
}

DWORD Registry::new_handle()
{
    DWORD handle;
    do {
        handle = next_handle++;
        if (next_handle == 0)
            next_handle = 0x00010001;
    } while (conversations.count(handle) || lists.count(handle));
    return handle;
}

// ---- Life ------------------------------------------------------------------------------------

Instance::Instance(DWORD id, PFNCALLBACK callback, DWORD flags)
    : m_id(id)
    , m_callback(callback)
    , m_flags(flags)
    , m_loop(&EventLoop::current())
{
}

Instance::~Instance()
{
    if (m_rejoin_timer)
        m_loop->remove_timer(m_rejoin_timer);
    if (m_desk) {
        m_desk->on_close = nullptr;
        m_desk->close();
    }
}

UINT Instance::create(PFNCALLBACK callback, DWORD flags, DWORD& id)
{
    if (!callback)
        return DMLERR_INVALIDPARAMETER;
    if ((flags & APPCLASS_MASK) != APPCLASS_STANDARD && (flags & APPCLASS_MASK) != APPCLASS_MONITOR)
        return DMLERR_DLL_USAGE;
    auto& registry = Registry::the();
    DWORD new_id = registry.next_instance++;
    std::shared_ptr<Instance> instance(new Instance(new_id, callback, flags));
    if (!instance->open_desktop())
        return DMLERR_SYS_ERROR;
    registry.instances[new_id] = instance;
    id = new_id;
    return DMLERR_NO_ERROR;
}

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

void Instance::reconfigure(PFNCALLBACK callback, DWORD flags)
{
    if (callback)
        m_callback = callback;
    // The application class and commands stay as they were; the filters change.
    m_flags = (m_flags & (APPCLASS_MASK | APPCMD_MASK)) | (flags & ~(APPCLASS_MASK | APPCMD_MASK));
}

void Instance::uninitialize()
{
    if (!m_alive)
        return;
    m_alive = false;
    auto self = shared_from_this();
    auto& registry = Registry::the();
    std::vector<std::shared_ptr<Conversation>> mine;
    for (auto& [handle, conv] : registry.conversations)
        if (conv->instance == m_id)
            mine.push_back(conv);
    for (auto& conv : mine)
        disconnect(conv);
    std::erase_if(registry.lists, [&](const auto& entry) {
        for (HCONV conv : entry.second)
            if (registry.conversations.count(conv))
                return false;
        return true;
    });
    if (m_rejoin_timer) {
        m_loop->remove_timer(m_rejoin_timer);
        m_rejoin_timer = 0;
    }
    if (m_desk) {
        m_desk->on_close = nullptr;
        m_desk->close();
    }
    DataTable::the().remove_all(m_id);
    StringTable::the().release_all(m_id);
    registry.instances.erase(m_id);
}

void Instance::desk_closed()
{
    if (!m_alive || !m_welcomed)
        return;
    m_welcomed = false;
    m_monitor_mask = 0; // the next desktop server says what its monitors watch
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

// ---- Callbacks -------------------------------------------------------------------------------

bool Instance::filtered(UINT type) const
{
    switch (type) {
    case XTYP_CONNECT_CONFIRM:
        return m_flags & CBF_SKIP_CONNECT_CONFIRMS;
    case XTYP_REGISTER:
        return m_flags & CBF_SKIP_REGISTRATIONS;
    case XTYP_UNREGISTER:
        return m_flags & CBF_SKIP_UNREGISTRATIONS;
    case XTYP_DISCONNECT:
        return m_flags & CBF_SKIP_DISCONNECTS;
    case XTYP_CONNECT:
    case XTYP_WILDCONNECT:
        return m_flags & CBF_FAIL_CONNECTIONS;
    case XTYP_REQUEST:
        return m_flags & CBF_FAIL_REQUESTS;
    case XTYP_POKE:
        return m_flags & CBF_FAIL_POKES;
    case XTYP_EXECUTE:
        return m_flags & CBF_FAIL_EXECUTES;
    case XTYP_ADVSTART:
    case XTYP_ADVSTOP:
        return m_flags & CBF_FAIL_ADVISES;
    default:
        return false;
    }
}

HDDEDATA Instance::call(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD data1,
                        DWORD data2)
{
    if (!m_alive || !m_callback || filtered(type))
        return 0;
    auto self = shared_from_this();
    ++m_callback_depth;
    HDDEDATA result = m_callback(type, format, conv, hsz1, hsz2, data, data1, data2);
    --m_callback_depth;
    if (monitored(MF_CALLBACKS))
        report_callback(type, format, conv, hsz1, hsz2, data, data1, data2, result);
    if (result == CBR_BLOCK) {
        // Only transactions that can wait may be blocked; for the others it means nothing.
        bool blockable = type == XTYP_REQUEST || type == XTYP_POKE || type == XTYP_EXECUTE || type == XTYP_ADVSTART ||
                         type == XTYP_ADVDATA || type == XTYP_XACT_COMPLETE;
        m_blocked_by_callback = blockable;
        result = 0;
    }
    return result;
}

HDDEDATA Instance::lend(const std::string& bytes, UINT format, HSZ item)
{
    DataObject object;
    object.instance = m_id;
    object.bytes = bytes;
    object.format = format;
    object.item = item;
    object.lent = true;
    return DataTable::the().add(std::move(object));
}

void Instance::settle(HDDEDATA handle)
{
    if (DataObject* object = DataTable::the().find(handle); object && !object->app_owned)
        DataTable::the().remove(handle);
}

// The bytes of a handle given to DDEML, which then frees it (unless the program keeps it).
bool Instance::take_bytes(HDDEDATA handle, std::string& out)
{
    DataObject* object = DataTable::the().find(handle);
    if (!object)
        return false;
    out = object->bytes;
    settle(handle);
    return true;
}

// ---- Names -----------------------------------------------------------------------------------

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

HDDEDATA Instance::name_service(HSZ name, UINT command)
{
    if (command & (DNS_FILTERON | DNS_FILTEROFF)) {
        if ((command & DNS_FILTERON) && (command & DNS_FILTEROFF)) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
        bool on = command & DNS_FILTERON;
        m_flags = on ? (m_flags | APPCMD_FILTERINITS) : (m_flags & ~static_cast<DWORD>(APPCMD_FILTERINITS));
        if (m_desk)
            m_desk->send(desk(DeskMsg::SetFilter).u8(on).take());
        if (!(command & (DNS_REGISTER | DNS_UNREGISTER)))
            return 1;
    }
    bool reg = command & DNS_REGISTER;
    bool unreg = command & DNS_UNREGISTER;
    if (reg == unreg) {
        set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    if ((m_flags & APPCMD_CLIENTONLY) || is_monitor()) {
        set_error(DMLERR_DLL_USAGE);
        return 0;
    }
    std::string text;
    if (name) {
        const std::string* known = StringTable::the().text(name);
        if (!known) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
        text = *known;
        // The desktop announces the name with the instance's suffix, which must fit in a name too.
        if (reg && text.size() > kMaxServiceName) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
    } else if (reg) {
        set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    if (reg) {
        for (const auto& registered : m_names)
            if (fold_case(registered) == fold_case(text))
                return 1;
    } else if (!text.empty()) {
        bool found = false;
        for (const auto& registered : m_names)
            found = found || fold_case(registered) == fold_case(text);
        if (!found) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
    }
    if (!m_desk || !m_desk->is_open()) {
        set_error(DMLERR_SYS_ERROR);
        return 0;
    }
    uint32_t seq = m_next_seq++;
    m_desk->send(desk(reg ? DeskMsg::Register : DeskMsg::Unregister).u32(seq).str(text).take());
    if (!wait_desk_ack(seq)) {
        set_error(DMLERR_SYS_ERROR);
        return 0;
    }
    if (reg)
        m_names.push_back(text);
    else
        std::erase_if(m_names, [&](const std::string& n) { return text.empty() || fold_case(n) == fold_case(text); });
    return 1;
}

// ---- The desktop's messages ---------------------------------------------------------------------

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
        // An announcement this instance cannot read is dropped alone; the channel stays.
        if (!in.complete() || name.empty() || specific.empty())
            return true;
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
    case DeskMsg::ConnectResult: {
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

bool Instance::serve_ask(Reader& in)
{
    uint32_t ask = in.u32();
    bool wild = in.u8() != 0;
    std::string service = in.str();
    std::string topic = in.str();
    bool has_ctx = in.u8() != 0;
    CONVCONTEXT context {};
    in.raw(&context, sizeof context);
    uint32_t client = in.u32();
    HCONV client_conv = in.u32();
    // A single connection comes with its channel: accepting answers the client on it directly.
    int fd = wild ? -1 : m_desk->take_fd();
    if (!in.complete() || (!wild && fd < 0)) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool self_connect = client == m_desk_id;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool accept = false;
    if (!(self_connect && (m_flags & CBF_FAIL_SELFCONNECTIONS))) {
        TempNames names;
        HSZ hszService = names.add(service);
        HSZ hszTopic = names.add(topic);
        CONVCONTEXT* low = has_ctx ? low_context(m_callback_depth) : nullptr;
        if (low)
            *low = context;
        auto ctx_arg = static_cast<DWORD>(reinterpret_cast<uintptr_t>(low));
        m_asking_client = client;
        if (!wild) {
            accept = call(XTYP_CONNECT, 0, 0, hszTopic, hszService, 0, ctx_arg, self_connect) != 0;
        } else if (HDDEDATA answer = call(XTYP_WILDCONNECT, 0, 0, hszTopic, hszService, 0, ctx_arg, self_connect)) {
            if (DataObject* object = DataTable::the().find(answer)) {
                const std::string& bytes = object->bytes;
                for (size_t at = 0; at + sizeof(HSZPAIR) <= bytes.size() && pairs.size() < kMaxWildPairs;
                     at += sizeof(HSZPAIR)) {
                    HSZPAIR pair;
                    std::memcpy(&pair, bytes.data() + at, sizeof pair);
                    if (!pair.hszSvc && !pair.hszTopic)
                        break;
                    std::string svc = name_of(pair.hszSvc);
                    std::string top = name_of(pair.hszTopic);
                    if (!svc.empty() && !top.empty())
                        pairs.emplace_back(std::move(svc), std::move(top));
                }
                settle(answer);
            }
        }
        m_asking_client = 0;
    }
    if (!wild) {
        std::shared_ptr<Conversation> conv;
        if (accept && m_alive) {
            conv = add_conversation(false, fd, service, topic, client);
            conv->partner_conv = client_conv;
            conv->context = has_ctx ? context : default_context();
            // The names as this server knows them: "any service" is its first.
            const std::string& name = service.empty() && !m_names.empty() ? m_names.front() : service;
            conv->channel->send(
                conv_msg(ConvMsg::Accept).u32(conv->handle).u32(m_desk_id).str(name).str(topic).take());
            if (monitored(MF_SENDMSGS))
                report_initiate(WM_DDE_ACK, client, service, topic);
        }
        if (!m_desk || !m_desk->is_open()) {
            if (!conv)
                ::close(fd); // the client sees the refusal as the channel's end
        } else if (conv) {
            m_desk->send(desk(DeskMsg::AskAnswer).u32(ask).u8(1).u8(0).take());
        } else {
            // Refused: the unused channel goes back for the next server the desktop asks.
            m_desk->send_taking(desk(DeskMsg::AskAnswer).u32(ask).u8(0).u8(1).take(), fd);
        }
        if (conv && !conv->terminated) {
            if (monitored(MF_CONV))
                report_conv(*conv, true);
            call(XTYP_CONNECT_CONFIRM, 0, conv->handle, conv->topic, conv->service, 0, 0, conv->self);
        }
        return true;
    }
    if (!m_desk || !m_desk->is_open())
        return true;
    if (wild) {
        Writer out = desk(DeskMsg::WildAnswer);
        out.u32(ask).u32(static_cast<uint32_t>(pairs.size()));
        for (const auto& [svc, top] : pairs)
            out.str(svc).str(top);
        m_desk->send(out.take());
    } else {
        m_desk->send(desk(DeskMsg::AskAnswer).u32(ask).u8(accept).take());
    }
    return true;
}

bool Instance::serve_connected(Reader& in)
{
    int fd = m_desk->take_fd();
    in.u32();
    std::string service = in.str();
    std::string topic = in.str();
    bool has_ctx = in.u8() != 0;
    CONVCONTEXT context {};
    in.raw(&context, sizeof context);
    uint32_t client = in.u32();
    if (!in.complete() || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    auto conv = add_conversation(false, fd, service, topic, client);
    conv->context = has_ctx ? context : default_context();
    conv->channel->send(conv_msg(ConvMsg::Partner).u32(conv->handle).take());
    if (monitored(MF_CONV))
        report_conv(*conv, true);
    call(XTYP_CONNECT_CONFIRM, 0, conv->handle, conv->topic, conv->service, 0, 0, conv->self);
    return true;
}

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
    if (!in.complete() || topic.empty())
        return false;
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
    return true;
}

// ---- Conversations -----------------------------------------------------------------------------

std::shared_ptr<Conversation> Instance::add_conversation(bool client, int fd, const std::string& service,
                                                         const std::string& topic, uint32_t partner, HCONV handle)
{
    auto& registry = Registry::the();
    auto conv = std::make_shared<Conversation>();
    conv->handle = handle ? handle : registry.new_handle();
    conv->instance = m_id;
    conv->client = client;
    conv->service = StringTable::the().add(0, service);
    conv->topic = StringTable::the().add(0, topic);
    conv->partner_instance = partner;
    conv->self = partner == m_desk_id;
    conv->context = default_context();
    conv->channel = Channel::create_cloexec(fd); // every conversation's descriptor came with MSG_CMSG_CLOEXEC
    std::weak_ptr<Instance> weak_self = weak_from_this();
    std::weak_ptr<Conversation> weak_conv = conv;
    conv->channel->on_frame = [weak_self, weak_conv](const char* p, size_t n) {
        auto self = weak_self.lock();
        auto c = weak_conv.lock();
        return self && c ? self->conv_frame(c, p, n) : true;
    };
    conv->channel->on_close = [weak_self, weak_conv] {
        auto self = weak_self.lock();
        auto c = weak_conv.lock();
        if (self && c)
            self->conv_closed(c);
    };
    registry.conversations[conv->handle] = conv;
    conv->channel->start();
    return conv;
}

void Instance::forget(const std::shared_ptr<Conversation>& conv)
{
    auto& registry = Registry::the();
    if (registry.conversations.erase(conv->handle) == 0)
        return;
    for (HSZ hsz : {conv->service, conv->topic, conv->service_req})
        if (hsz)
            StringTable::the().release(0, hsz);
    conv->service = conv->topic = conv->service_req = 0;
    drop_links(*conv);
    for (auto& link : conv->lost_links)
        StringTable::the().release(0, link.item);
    conv->lost_links.clear();
    conv->held.clear();
    drop_pending(*conv, DMLERR_NO_CONV_ESTABLISHED);
    if (conv->list) {
        auto it = registry.lists.find(conv->list);
        if (it != registry.lists.end())
            std::erase(it->second, conv->handle);
    }
}

void Instance::conv_closed(const std::shared_ptr<Conversation>& conv)
{
    if (conv->terminated)
        return;
    conv->terminated = true;
    if (conv->offered) {
        forget(conv); // a refusal: the desktop asks the next server
        return;
    }
    if (monitored(MF_CONV))
        report_conv(*conv, false);
    // Whoever waits for an answer learns at once that none will come.
    std::vector<std::shared_ptr<Pending>> async;
    for (auto& [xid, pending] : conv->pending) {
        if (pending->done)
            continue;
        pending->done = true;
        pending->error = DMLERR_SERVER_DIED;
        if (pending->async)
            async.push_back(pending);
    }
    // The callbacks run in the pump, never inside the call that noticed the end.
    std::weak_ptr<Instance> weak = weak_from_this();
    m_loop->defer([weak, conv, async] {
        auto self = weak.lock();
        if (!self || !self->alive())
            return;
        for (auto& pending : async)
            self->complete_async(conv, pending);
        if (!Registry::the().conversations.count(conv->handle))
            return; // disconnected from this side meanwhile
        self->call(XTYP_DISCONNECT, 0, conv->handle, 0, 0, 0, 0, conv->self);
        if (!conv->client && self->monitored(MF_LINKS))
            for (const auto& link : conv->links)
                self->report_link(*conv, link, false);
        if (conv->client && Registry::the().conversations.count(conv->handle)) {
            // Kept for DdeReconnect, which starts them again.
            for (auto& link : conv->lost_links)
                StringTable::the().release(0, link.item);
            conv->lost_links = std::move(conv->links);
            conv->links.clear();
        }
        drop_links(*conv);
        // A server forgets the conversation; a client keeps the handle until it disconnects,
        // and transactions on it fail until then.
        if (!conv->client)
            self->forget(conv);
    });
}

void Instance::disconnect(const std::shared_ptr<Conversation>& conv)
{
    if (!conv->terminated && !conv->offered && (monitored(MF_POSTMSGS) || monitored(MF_CONV))) {
        if (monitored(MF_POSTMSGS))
            report_message(*conv, WM_DDE_TERMINATE, {}, 0, nullptr);
        if (monitored(MF_CONV))
            report_conv(*conv, false);
    }
    if (!conv->client && monitored(MF_LINKS) && !conv->terminated)
        for (const auto& link : conv->links)
            report_link(*conv, link, false);
    conv->terminated = true;
    if (conv->channel) {
        conv->channel->on_close = nullptr;
        conv->channel->close();
    }
    forget(conv);
}

bool Instance::conv_frame(const std::shared_ptr<Conversation>& conv, const char* payload, size_t size)
{
    if (!m_alive || conv->terminated)
        return true;
    bool holdable = holds(*conv, payload, size);
    if (holdable && (conv->blocked || !conv->held.empty())) {
        conv->held.emplace_back(payload, size);
        return true;
    }
    return handle_conv_frame(conv, payload, size, holdable);
}

bool Instance::handle_conv_frame(const std::shared_ptr<Conversation>& conv, const char* payload, size_t size,
                                 bool holdable)
{
    m_blocked_by_callback = false;
    Reader in(payload + 1, size - 1);
    auto kind = static_cast<ConvMsg>(static_cast<uint8_t>(payload[0]));
    bool good = false;
    if (conv->offered) {
        good = kind == ConvMsg::Accept && take_accept(conv, in);
    } else if (kind == ConvMsg::Partner) {
        conv->partner_conv = in.u32();
        good = in.complete();
    } else if (!conv->client) {
        good = kind == ConvMsg::Xact     ? serve_xact(conv, in)
               : kind == ConvMsg::AdvAck ? take_advack(conv, in)
                                         : false;
    } else {
        good = kind == ConvMsg::Reply     ? take_reply(conv, in)
               : kind == ConvMsg::AdvData ? take_advdata(conv, in)
                                          : false;
    }
    if (holdable) {
        if (m_blocked_by_callback) {
            // CBR_BLOCK: this transaction comes again, first, when the conversation is enabled.
            conv->blocked = true;
            conv->block_next = false;
            conv->held.emplace_front(payload, size);
        } else if (conv->block_next) {
            conv->blocked = true;
            conv->block_next = false;
        }
    }
    m_blocked_by_callback = false;
    return good;
}

// Whether a frame calls the callback with a transaction that DdeEnableCallback may hold back.
bool Instance::holds(const Conversation& conv, const char* payload, size_t size) const
{
    if (conv.offered || size < 1)
        return false;
    auto kind = static_cast<ConvMsg>(static_cast<uint8_t>(payload[0]));
    if (!conv.client)
        return kind == ConvMsg::Xact;
    if (kind == ConvMsg::AdvData)
        return true;
    if (kind != ConvMsg::Reply || size < 5)
        return false;
    // The answer of an asynchronous transaction comes to the callback; a synchronous one does not.
    uint32_t xid;
    std::memcpy(&xid, payload + 1, 4);
    auto it = conv.pending.find(xid);
    return it != conv.pending.end() && it->second->async;
}

void Instance::release_held(const std::shared_ptr<Conversation>& conv)
{
    std::weak_ptr<Instance> weak = weak_from_this();
    std::weak_ptr<Conversation> weak_conv = conv;
    // In the pump, as if the frames arrived now, never inside DdeEnableCallback itself.
    m_loop->defer([weak, weak_conv] {
        auto self = weak.lock();
        auto conv = weak_conv.lock();
        if (!self || !conv || !self->alive())
            return;
        while (!conv->blocked && !conv->terminated && !conv->held.empty()) {
            std::string frame = std::move(conv->held.front());
            conv->held.pop_front();
            if (!self->handle_conv_frame(conv, frame.data(), frame.size(), true) && conv->channel) {
                conv->channel->close();
                break;
            }
        }
    });
}

bool Instance::enable_callback(HCONV handle, UINT command)
{
    if (command != EC_ENABLEALL && command != EC_ENABLEONE && command != EC_DISABLE && command != EC_QUERYWAITING) {
        set_error(DMLERR_INVALIDPARAMETER);
        return false;
    }
    std::vector<std::shared_ptr<Conversation>> convs;
    for (auto& [h, conv] : Registry::the().conversations)
        if (conv->instance == m_id && (!handle || h == handle) && !conv->offered)
            convs.push_back(conv);
    if (handle && convs.empty()) {
        set_error(DMLERR_INVALIDPARAMETER);
        return false;
    }
    bool waiting = false;
    for (auto& conv : convs) {
        switch (command) {
        case EC_QUERYWAITING:
            waiting = waiting || !conv->held.empty();
            break;
        case EC_DISABLE:
            conv->blocked = true;
            conv->block_next = false;
            break;
        default:
            conv->blocked = false;
            conv->block_next = command == EC_ENABLEONE;
            if (!conv->held.empty())
                release_held(conv);
            break;
        }
    }
    return command == EC_QUERYWAITING ? waiting : true;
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

// ---- The server's side ---------------------------------------------------------------------------

bool Instance::serve_xact(const std::shared_ptr<Conversation>& conv, Reader& in)
{
    uint32_t xid = in.u32();
    UINT type = in.u16();
    UINT format = in.u16();
    std::string item = in.str();
    bool has_data = in.u8() != 0;
    std::string data = in.data();
    if (!in.complete())
        return false;
    UINT base = type & ~(XTYPF_NODATA | XTYPF_ACKREQ);
    if (base != XTYP_ADVSTART && type != base)
        return false;
    if (base != XTYP_REQUEST && base != XTYP_POKE && base != XTYP_EXECUTE && base != XTYP_ADVSTART &&
        base != XTYP_ADVSTOP)
        return false;
    if (base != XTYP_EXECUTE && item.empty())
        return false;

    TempNames names;
    HSZ hszItem = base == XTYP_EXECUTE ? 0 : names.add(item);
    Outcome outcome = Outcome::Refused;
    uint16_t flags = 0;
    bool reply_data = false;
    std::string reply;
    HCONV hconv = conv->handle;
    switch (base) {
    case XTYP_REQUEST:
        if (HDDEDATA answer = call(XTYP_REQUEST, format, hconv, conv->topic, hszItem, 0, 0, 0);
            answer && !m_blocked_by_callback) {
            if (DataObject* object = DataTable::the().find(answer); object && object->bytes.size() <= kMaxData) {
                reply = object->bytes;
                reply_data = true;
                outcome = Outcome::Done;
                flags = DDE_FACK;
            }
            settle(answer);
        }
        break;
    case XTYP_POKE:
    case XTYP_EXECUTE: {
        HDDEDATA handle = lend(has_data ? data : std::string(), format, hszItem);
        HDDEDATA answer = call(base, format, hconv, conv->topic, hszItem, handle, 0, 0);
        DataTable::the().remove(handle);
        if (m_blocked_by_callback)
            return true;
        flags = static_cast<uint16_t>(answer & 0xFFFF);
        outcome = (flags & DDE_FACK) ? Outcome::Done : (flags & DDE_FBUSY) ? Outcome::Busy : Outcome::Refused;
        break;
    }
    case XTYP_ADVSTART:
        if (call(XTYP_ADVSTART, format, hconv, conv->topic, hszItem, 0, 0, 0) && !m_blocked_by_callback) {
            outcome = Outcome::Done;
            flags = DDE_FACK;
            if (!conv->terminated && hszItem) {
                Link* link = nullptr;
                for (auto& each : conv->links)
                    if (each.item == hszItem && each.format == format)
                        link = &each;
                if (!link) {
                    StringTable::the().keep(0, hszItem);
                    conv->links.push_back({hszItem, format, 0});
                    link = &conv->links.back();
                }
                link->flags = type & (XTYPF_NODATA | XTYPF_ACKREQ);
                if (monitored(MF_LINKS))
                    report_link(*conv, *link, true);
            }
        }
        break;
    case XTYP_ADVSTOP: {
        auto it = std::find_if(conv->links.begin(), conv->links.end(),
                               [&](const Link& l) { return l.item == hszItem && l.format == format; });
        if (it != conv->links.end()) {
            if (monitored(MF_LINKS))
                report_link(*conv, *it, false);
            StringTable::the().release(0, it->item);
            conv->links.erase(it);
            call(XTYP_ADVSTOP, format, hconv, conv->topic, hszItem, 0, 0, 0);
            outcome = Outcome::Done;
            flags = DDE_FACK;
        }
        break;
    }
    }
    if (m_blocked_by_callback)
        return true; // held: answered when the conversation is enabled again
    if (conv->channel && conv->channel->is_open()) {
        if (monitored(MF_POSTMSGS))
            report_message(*conv, reply_data ? WM_DDE_DATA : WM_DDE_ACK, item, format, reply_data ? &reply : nullptr,
                           flags);
        Writer out = conv_msg(ConvMsg::Reply);
        out.u32(xid).u8(static_cast<uint8_t>(outcome)).u16(flags).u8(reply_data).bytes(reply.data(), reply.size());
        conv->channel->send(out.take());
    }
    return true;
}

bool Instance::take_advack(const std::shared_ptr<Conversation>& conv, Reader& in)
{
    uint32_t seq = in.u32();
    in.u16();
    if (!in.complete())
        return false;
    for (size_t i = 0; i < conv->links.size(); ++i) {
        Link& link = conv->links[i];
        if (!link.awaiting_ack || link.seq != seq)
            continue;
        link.awaiting_ack = false;
        if (link.pending) {
            link.pending = false;
            advise_link(conv, link, CADV_LATEACK);
        }
        break;
    }
    return true;
}

void Instance::advise_link(const std::shared_ptr<Conversation>& conv, Link& link, DWORD remaining)
{
    if ((link.flags & XTYPF_ACKREQ) && link.awaiting_ack) {
        link.pending = true;
        return;
    }
    HSZ item = link.item;
    UINT format = link.format;
    UINT flags = link.flags;
    bool has_data = false;
    std::string bytes;
    if (!(flags & XTYPF_NODATA)) {
        HDDEDATA answer = call(XTYP_ADVREQ, format, conv->handle, conv->topic, item, 0, remaining, 0);
        if (!answer)
            return; // nothing for this client now
        DataObject* object = DataTable::the().find(answer);
        if (!object)
            return;
        bytes = object->bytes;
        has_data = true;
        settle(answer);
        if (bytes.size() > kMaxData)
            return;
    }
    if (conv->terminated || !conv->channel || !conv->channel->is_open())
        return;
    // The callback may have stopped or changed the links: find this one again.
    Link* current = nullptr;
    for (auto& each : conv->links)
        if (each.item == item && each.format == format)
            current = &each;
    if (!current)
        return;
    uint32_t seq = conv->next_seq++;
    bool ackreq = current->flags & XTYPF_ACKREQ;
    if (ackreq) {
        current->awaiting_ack = true;
        current->seq = seq;
    }
    if (monitored(MF_POSTMSGS))
        report_message(*conv, WM_DDE_DATA, name_of(item), format, has_data ? &bytes : nullptr);
    Writer out = conv_msg(ConvMsg::AdvData);
    out.u32(seq).u16(format).str(name_of(item)).u8(has_data).bytes(bytes.data(), bytes.size()).u8(ackreq);
    conv->channel->send(out.take());
}

bool Instance::post_advise(HSZ topic, HSZ item)
{
    // Every link on (topic, item) of every conversation of this instance, fixed before the first
    // callback: callbacks may connect, disconnect or change links.
    std::vector<std::pair<std::shared_ptr<Conversation>, UINT>> targets;
    for (auto& [handle, conv] : Registry::the().conversations) {
        if (conv->instance != m_id || conv->client || conv->terminated || conv->topic != topic)
            continue;
        for (const auto& link : conv->links)
            if (link.item == item)
                targets.emplace_back(conv, link.format);
    }
    DWORD remaining = static_cast<DWORD>(targets.size());
    for (auto& [conv, format] : targets) {
        --remaining;
        if (conv->terminated)
            continue;
        for (auto& link : conv->links)
            if (link.item == item && link.format == format) {
                advise_link(conv, link, remaining);
                break;
            }
    }
    return true;
}

// ---- The client's side ---------------------------------------------------------------------------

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
    // "\\NODE\Name": this host's node is local; the desktop server carries other nodes' names to
    // their machines.
    if (service_text.size() > 2 && service_text[0] == '\\' && service_text[1] == '\\') {
        size_t end = service_text.find('\\', 2);
        std::string node = service_text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        std::string short_host = host;
        if (auto dot = short_host.find('.'); dot != std::string::npos)
            short_host.resize(dot);
        std::string folded = fold_case(node);
        bool local = end != std::string::npos && end + 1 < service_text.size() &&
                     (folded == "." || folded == "localhost" || folded == fold_case(host) ||
                      folded == fold_case(short_host));
        if (end == std::string::npos || end + 1 >= service_text.size() || (wild && !local)) {
            set_error(DMLERR_NO_CONV_ESTABLISHED);
            return {};
        }
        if (local)
            service_text = service_text.substr(end + 1);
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
    uint32_t req = m_next_req++;
    ConnectRequest& request = m_connects[req];
    request.context = context ? *context : default_context();
    request.hconv = wild ? 0 : Registry::the().new_handle();
    if (service && StringTable::the().keep(0, service))
        request.service_req = service;
    if (monitored(MF_SENDMSGS))
        report_initiate(WM_DDE_INITIATE, 0, service_text, topic_text);
    // A single connection brings its own channel: the server asked accepts on it, straight to
    // this end, and a refusal hands it back to the desktop for the next server.
    int server_end = -1;
    if (int fds[2]; !wild && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        auto conv = add_conversation(true, fds[0], service_text, topic_text, 0, request.hconv);
        conv->offered = true;
        conv->offer_req = req;
        conv->context = request.context;
        server_end = fds[1];
    }
    Writer out = desk(DeskMsg::Connect);
    out.u32(req).u8(wild).str(service_text).str(topic_text).u8(context != nullptr);
    out.raw(context ? static_cast<const void*>(context) : static_cast<const void*>(&request.context),
            sizeof(CONVCONTEXT));
    out.u32(request.hconv).u8(server_end >= 0);
    // The desktop asks no server and opens no node link for longer than this connect waits.
    // A list gathers every server's answer: only a single connection is the caller's to bound.
    auto wait = wild ? kMaxConnectWait : m_connect_wait;
    out.u32(static_cast<uint32_t>(wait.count()));
    if (server_end >= 0)
        m_desk->send_taking(out.take(), server_end);
    else
        m_desk->send(out.take());
    auto deadline = Clock::now() + wait;
    while (!m_connects[req].done && m_desk && m_desk->is_open() && Clock::now() < deadline)
        m_loop->pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(100));
    // Each server of a list tells its handle first thing on the channel: have them all, so that
    // DdeQueryConvInfo names every partner from the start.
    auto partners_known = [&] {
        for (HCONV handle : m_connects[req].convs)
            if (auto conv = Registry::the().conversation(handle); conv && !conv->terminated && !conv->partner_conv)
                return false;
        return true;
    };
    auto partner_deadline = std::min(deadline, Clock::now() + std::chrono::seconds(5));
    while (wild && !partners_known() && Clock::now() < partner_deadline)
        m_loop->pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(100));
    auto done = m_connects.extract(req);
    std::vector<std::shared_ptr<Conversation>> unanswered;
    for (auto& [handle, conv] : Registry::the().conversations)
        if (conv->instance == m_id && conv->offered && conv->offer_req == req)
            unanswered.push_back(conv);
    for (auto& conv : unanswered)
        disconnect(conv);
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

HDDEDATA Instance::transact(const std::shared_ptr<Conversation>& conv, const std::optional<std::string>& data,
                            HSZ item, UINT format, UINT type, DWORD timeout, LPDWORD result)
{
    auto fail = [&](UINT error) -> HDDEDATA {
        set_error(error);
        conv->last_error = error;
        return 0;
    };
    UINT base = type & ~(XTYPF_NODATA | XTYPF_ACKREQ);
    bool known = base == XTYP_REQUEST || base == XTYP_POKE || base == XTYP_EXECUTE || base == XTYP_ADVSTART ||
                 base == XTYP_ADVSTOP;
    if (!known || (base != XTYP_ADVSTART && type != base))
        return fail(DMLERR_INVALIDPARAMETER);
    std::string item_text;
    if (base != XTYP_EXECUTE) {
        item_text = name_of(item);
        if (item_text.empty())
            return fail(DMLERR_INVALIDPARAMETER);
    }
    bool async = timeout == TIMEOUT_ASYNC;
    if (async && !result)
        return fail(DMLERR_INVALIDPARAMETER);
    if (data && data->size() > kMaxData)
        return fail(DMLERR_MEMORY_ERROR);
    if (conv->terminated || !conv->channel || !conv->channel->is_open())
        return fail(DMLERR_NO_CONV_ESTABLISHED);

    auto self = shared_from_this();
    auto pending = std::make_shared<Pending>();
    pending->xid = conv->next_xid++;
    if (conv->next_xid == 0)
        conv->next_xid = 1;
    pending->type = base;
    pending->link_flags = type & (XTYPF_NODATA | XTYPF_ACKREQ);
    pending->format = format;
    pending->item = item;
    pending->async = async;
    Writer out = conv_msg(ConvMsg::Xact);
    out.u32(pending->xid).u16(type).u16(format).str(item_text).u8(data.has_value());
    out.bytes(data ? data->data() : "", data ? data->size() : 0);
    conv->pending[pending->xid] = pending;
    if (item)
        StringTable::the().keep(0, item); // the transaction's item lives as long as it does
    if (monitored(MF_POSTMSGS)) {
        UINT message = base == XTYP_REQUEST  ? WM_DDE_REQUEST
                       : base == XTYP_POKE   ? WM_DDE_POKE
                       : base == XTYP_EXECUTE ? WM_DDE_EXECUTE
                       : base == XTYP_ADVSTART ? WM_DDE_ADVISE
                                               : WM_DDE_UNADVISE;
        report_message(*conv, message, item_text, format, data ? &*data : nullptr);
    }
    if (!conv->channel->send(out.take())) {
        conv->pending.erase(pending->xid);
        if (item)
            StringTable::the().release(0, item);
        return fail(DMLERR_SERVER_DIED);
    }
    if (async) {
        *result = pending->xid;
        return 1;
    }

    auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    while (!pending->done) {
        auto now = Clock::now();
        if (now >= deadline)
            break;
        m_loop->pump(EventLoop::Mode::WaitForEvents,
                     std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    conv->pending.erase(pending->xid);
    if (item)
        StringTable::the().release(0, item);
    if (result)
        *result = pending->flags;
    if (!pending->done)
        return fail(timeout_error(base));
    if (pending->error)
        return fail(pending->error);
    if (pending->outcome == Outcome::Busy)
        return fail(DMLERR_BUSY);
    if (pending->outcome != Outcome::Done)
        return fail(DMLERR_NOTPROCESSED);
    if (base == XTYP_REQUEST) {
        DataObject object;
        object.instance = m_id;
        object.bytes = std::move(pending->data);
        object.format = format;
        object.item = item;
        return DataTable::the().add(std::move(object));
    }
    if (base == XTYP_ADVSTART && Registry::the().conversations.count(conv->handle)) {
        auto it = std::find_if(conv->links.begin(), conv->links.end(),
                               [&](const Link& l) { return l.item == item && l.format == format; });
        if (it == conv->links.end()) {
            StringTable::the().keep(0, item);
            conv->links.push_back({item, format, pending->link_flags});
        } else {
            it->flags = pending->link_flags;
        }
    }
    if (base == XTYP_ADVSTOP) {
        auto it = std::find_if(conv->links.begin(), conv->links.end(),
                               [&](const Link& l) { return l.item == item && l.format == format; });
        if (it != conv->links.end()) {
            StringTable::the().release(0, it->item);
            conv->links.erase(it);
        }
    }
    return 1;
}

bool Instance::take_reply(const std::shared_ptr<Conversation>& conv, Reader& in)
{
    uint32_t xid = in.u32();
    auto outcome = static_cast<Outcome>(in.u8());
    uint16_t flags = in.u16();
    bool has_data = in.u8() != 0;
    std::string data = in.data();
    if (!in.complete() || static_cast<uint8_t>(outcome) > static_cast<uint8_t>(Outcome::Busy))
        return false;
    auto it = conv->pending.find(xid);
    if (it == conv->pending.end())
        return true; // abandoned or timed out: the late answer is dropped
    auto pending = it->second;
    if (pending->done && !pending->async)
        return true; // an asynchronous one comes again after its callback blocked it
    pending->done = true;
    pending->outcome = outcome;
    pending->flags = flags;
    pending->has_data = has_data;
    pending->data = std::move(data);
    if (pending->type == XTYP_REQUEST && outcome == Outcome::Done && !has_data)
        pending->outcome = Outcome::Refused;
    if (pending->async)
        complete_async(conv, pending);
    return true;
}

void Instance::complete_async(const std::shared_ptr<Conversation>& conv, std::shared_ptr<Pending> pending)
{
    auto mine = conv->pending.find(pending->xid);
    if (mine == conv->pending.end() || mine->second != pending)
        return; // abandoned, or the conversation has been disconnected from this side
    HDDEDATA data = 0;
    UINT error = pending->error;
    if (!error && pending->outcome == Outcome::Busy)
        error = DMLERR_BUSY;
    else if (!error && pending->outcome != Outcome::Done)
        error = DMLERR_NOTPROCESSED;
    if (!error) {
        if (pending->type == XTYP_REQUEST)
            data = lend(pending->data, pending->format, pending->item);
        else
            data = 1;
        if (pending->type == XTYP_ADVSTART) {
            auto it = std::find_if(conv->links.begin(), conv->links.end(), [&](const Link& l) {
                return l.item == pending->item && l.format == pending->format;
            });
            if (it == conv->links.end()) {
                StringTable::the().keep(0, pending->item);
                conv->links.push_back({pending->item, pending->format, pending->link_flags});
            }
        }
    } else {
        set_error(error);
        conv->last_error = error;
    }
    // The record stays while the callback runs, so DdeQueryConvInfo can still find it.
    call(XTYP_XACT_COMPLETE, pending->format, conv->handle, conv->topic, pending->item, data, pending->xid,
         pending->flags);
    if (data > 1)
        DataTable::the().remove(data);
    if (m_blocked_by_callback)
        return; // held with its answer, and told again when the conversation is enabled
    conv->pending.erase(pending->xid);
    if (pending->item)
        StringTable::the().release(0, pending->item);
}

bool Instance::take_advdata(const std::shared_ptr<Conversation>& conv, Reader& in)
{
    uint32_t seq = in.u32();
    UINT format = in.u16();
    std::string item = in.str();
    bool has_data = in.u8() != 0;
    std::string data = in.data();
    bool ackreq = in.u8() != 0;
    if (!in.complete() || item.empty())
        return false;
    TempNames names;
    HSZ hszItem = names.add(item);
    HDDEDATA handle = has_data ? lend(data, format, hszItem) : 0;
    HDDEDATA answer = call(XTYP_ADVDATA, format, conv->handle, conv->topic, hszItem, handle, 0, 0);
    if (handle)
        DataTable::the().remove(handle);
    if (m_blocked_by_callback)
        return true;
    if (ackreq && monitored(MF_POSTMSGS))
        report_message(*conv, WM_DDE_ACK, item, format, nullptr, static_cast<uint16_t>(answer & 0xFFFF));
    if (ackreq && conv->channel && conv->channel->is_open())
        conv->channel->send(conv_msg(ConvMsg::AdvAck).u32(seq).u16(static_cast<uint16_t>(answer & 0xFFFF)).take());
    return true;
}

bool Instance::abandon(HCONV handle, DWORD xid)
{
    bool found = false;
    for (auto& [h, conv] : Registry::the().conversations) {
        if (conv->instance != m_id || (handle && h != handle))
            continue;
        for (auto it = conv->pending.begin(); it != conv->pending.end();) {
            if (it->second->async && (xid == 0 || it->first == xid)) {
                if (it->second->item)
                    StringTable::the().release(0, it->second->item);
                it->second->done = true;
                it = conv->pending.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
    }
    if (!found && xid != 0) {
        set_error(DMLERR_UNFOUND_QUEUE_ID);
        return false;
    }
    return true;
}

} // namespace win16::ddeml
