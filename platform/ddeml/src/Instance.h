// A DDEML instance (one DdeInitialize) and its conversations. The instance keeps a channel to the
// desktop server for names and connections; each conversation has a direct channel to its
// partner. All of it runs on the thread that called DdeInitialize, and the program's callback is
// called only from frames handled inside that thread's event pump (and from DdePostAdvise).
//
// The class is the face the API calls; its parts live each in its own file: the desktop channel
// (DesktopChannel.cpp), names (Names.cpp), the client's connect (ClientConnect.cpp) and
// transactions (ClientTransactions.cpp), the server's side (ServerSide.cpp), conversations
// (Conversations.cpp), monitoring (Monitor.cpp), and life and the callback (Instance.cpp).
#pragma once

#include "win16/core/EventLoop.h"
#include "win16/ddeml/Channel.h"
#include "win16/ddeml/MonitorEvent.h"
#include "win16/ddeml/Wire.h"

#include <windows.h>
#include <ddeml.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace win16::ddeml {

class Instance;

// One advise link: on the server side the link a client started, on the client side the link it
// holds.
struct Link {
    HSZ item = 0;
    UINT format = 0;
    UINT flags = 0;            // XTYPF_NODATA, XTYPF_ACKREQ
    bool awaiting_ack = false; // XTYPF_ACKREQ: a datum is out and not yet acknowledged
    bool pending = false;      // ... and new data was posted meanwhile
    uint32_t seq = 0;
    // Posts held back while the peer is behind (its channel busy), each asked for once it has
    // caught up: a peer that reads slowly still gets every one, in order.
    uint64_t owed = 0;
};

// A client transaction that has been sent and not yet answered.
struct Pending {
    uint32_t xid = 0;
    UINT type = 0;
    UINT format = 0;
    HSZ item = 0;
    UINT link_flags = 0;
    bool async = false;
    DWORD user = 0;
    bool done = false;
    Outcome outcome = Outcome::Refused;
    UINT error = 0; // set when the answer will never come
    uint16_t flags = 0;
    bool has_data = false;
    std::string data;
};

struct Conversation : std::enable_shared_from_this<Conversation> {
    HCONV handle = 0;
    DWORD instance = 0;
    bool client = false;
    std::shared_ptr<Channel> channel;
    HSZ service = 0;     // DDEML's references, released with the conversation
    HSZ topic = 0;
    HSZ service_req = 0;
    CONVCONTEXT context {};
    uint32_t partner_instance = 0;
    HCONV partner_conv = 0; // the partner's handle, once it has told it
    bool self = false; // both ends belong to one instance
    bool terminated = false;
    bool offered = false;   // client: the desktop's offer, until the server accepts on it
    uint32_t offer_req = 0; // ... for this connect request
    DWORD user = 0;
    HCONVLIST list = 0;
    UINT last_error = 0;
    std::vector<Link> links;
    std::vector<Link> lost_links; // client: the links the server's end cut, for DdeReconnect
    std::map<uint32_t, std::shared_ptr<Pending>> pending;
    uint32_t next_xid = 1;
    uint32_t next_seq = 1;
    // DdeEnableCallback: while blocked, frames that would call the callback wait here in order.
    bool blocked = false;
    bool block_next = false; // EC_ENABLEONE: blocked again after the next callback
    std::deque<std::string> held;
};

class Instance final : public std::enable_shared_from_this<Instance> {
public:
    static UINT create(PFNCALLBACK callback, DWORD flags, DWORD& id);
    ~Instance();

    DWORD id() const { return m_id; }
    bool alive() const { return m_alive; }
    void set_error(UINT error)
    {
        m_last_error = error;
        if (error && monitored(MF_ERRORS))
            report_error(error);
    }
    void report_error(UINT error);
    UINT take_error()
    {
        UINT error = m_last_error;
        m_last_error = 0;
        return error;
    }
    void reconfigure(PFNCALLBACK callback, DWORD flags);
    void uninitialize();

    HDDEDATA name_service(HSZ name, UINT command);
    // Connects to one server (wild false) or to every pair the servers offer (wild true).
    std::vector<HCONV> connect(HSZ service, HSZ topic, const CONVCONTEXT* context, bool wild);
    HDDEDATA transact(const std::shared_ptr<Conversation>& conv, const std::optional<std::string>& data, HSZ item,
                      UINT format, UINT type, DWORD timeout, LPDWORD result);
    bool post_advise(HSZ topic, HSZ item);
    // Whether some advise link of this instance holds posts back for a peer that is behind.
    bool advise_held_back() const;
    bool abandon(HCONV conv, DWORD xid);
    void disconnect(const std::shared_ptr<Conversation>& conv);
    std::shared_ptr<Conversation> reconnect(const std::shared_ptr<Conversation>& conv);
    // EC_ENABLEALL, EC_ENABLEONE, EC_DISABLE or EC_QUERYWAITING on one conversation or (0) all.
    bool enable_callback(HCONV conv, UINT command);
    bool is_monitor() const { return (m_flags & APPCLASS_MASK) == APPCLASS_MONITOR; }
    // How long a connect waits for the servers the desktop asks: the caller's time-out, from its
    // last synchronous transaction or said beforehand (set_connect_wait), within these bounds.
    void set_connect_wait(DWORD milliseconds);
    static constexpr std::chrono::milliseconds kMinConnectWait{250};
    static constexpr std::chrono::milliseconds kMaxConnectWait{30000};

    // Monitoring: whether a monitor of the desktop wants events of `kind` (one MF_* flag), and
    // the reports, each sent to the desktop only then.
    bool monitored(uint32_t kind) const { return (m_monitor_mask & kind) != 0; }
    void report(MonitorEvent& event);
    void report_message(const Conversation& conv, UINT message, const std::string& item, UINT format,
                        const std::string* data, uint16_t status = 0);
    void report_hsz(UINT action, HSZ hsz);
    // A program: events dropped and not yet told. A monitor: all its programs told it they lost.
    DWORD events_lost() const { return m_events_lost; }
    // What a program lets wait for the desktop server before it drops monitor events.
    static constexpr size_t kMonitorBacklog = 1024 * 1024;

private:
    // What the desktop asks a server: would it take a connection on (service, topic)?
    struct Ask {
        uint32_t id = 0;
        bool wild = false;
        std::string service;
        std::string topic;
        bool has_ctx = false;
        CONVCONTEXT context {};
        uint32_t client = 0;
        HCONV client_conv = 0;
        int fd = -1; // a single connection's channel, which accepting answers the client on
        std::shared_ptr<Channel> door; // asked at the client's door, not by the desktop
        uint32_t door_as_of = 0;       // the desktop's: accepting gives the client a door
    };
    Instance(DWORD id, PFNCALLBACK callback, DWORD flags);

    // The desktop channel (DesktopChannel.cpp).
    bool open_desktop(bool rejoin = false);
    // After the desktop server has gone: joins the next one and registers the names again,
    // trying again later while none can be reached.
    void rejoin();
    bool desk_frame(const char* payload, size_t size);
    void desk_closed();
    bool wait_desk_ack(uint32_t seq);

    // The client's side of a connection (ClientConnect.cpp).
    uint32_t open_connect_request(HSZ service, const CONVCONTEXT* context, bool wild);
    int offer_own_channel(uint32_t req, const std::string& service, const std::string& topic);
    void send_connect(uint32_t req, bool wild, const std::string& service, const std::string& topic,
                      const CONVCONTEXT* context, int server_end, std::chrono::milliseconds wait, uint32_t skip);
    void wait_for_partners(uint32_t req, EventLoop::Clock::time_point deadline);
    std::vector<HCONV> close_connect_request(uint32_t req);
    // Ends the conversations this instance offered for connection request `req` that no server
    // has accepted.
    void drop_unanswered_offers(uint32_t req);
    bool take_offer(Reader& in);
    bool take_accept(const std::shared_ptr<Conversation>& conv, Reader& in);
    bool take_connect_result(Reader& in);
    // What asking at a door came to: the connection taken, or else a server the desktop is not
    // to ask again (0: none).
    struct DoorOutcome {
        bool accepted = false;
        uint32_t skip = 0;
    };

    // Doors (Doors.cpp): a channel the desktop made between a client and a server that took its
    // connection by name, over which the client asks that server directly next time.
    void add_door(bool client_side, uint32_t other, int fd);
    // Client: `server` took a connection by `service` and is the first for it as of announcement
    // number `as_of`.
    void learn_door_name(const std::string& service, uint32_t server, uint32_t as_of);
    bool door_frame(bool client_side, uint32_t other, const char* payload, size_t size);
    void door_closed(bool client_side, uint32_t other, const Channel* channel);
    void close_doors();
    void forget_door_name(const std::string& name, uint32_t number);
    std::shared_ptr<Channel> door_for(const std::string& service, uint32_t& server) const;
    // Client: asks the server behind the name's door, handing it `server_end`; afterwards
    // `server_end` is the channel to hand the desktop (or -1) unless the server took it.
    DoorOutcome ask_through_door(uint32_t req, const std::string& service, const std::string& topic,
                                 const CONVCONTEXT* context, int& server_end, std::chrono::milliseconds wait);
    bool take_door_refusal(Reader& in, int fd);
    bool serve_door_ask(uint32_t client, const std::shared_ptr<Channel>& door, Reader& in, int fd);

    // The client's transactions (ClientTransactions.cpp).
    bool take_reply(const std::shared_ptr<Conversation>& conv, Reader& in);
    bool take_advdata(const std::shared_ptr<Conversation>& conv, Reader& in);
    void complete_async(const std::shared_ptr<Conversation>& conv, std::shared_ptr<Pending> pending);

    // The server's side (ServerSide.cpp).
    bool serve_ask(Reader& in);
    bool ask_callback(const Ask& ask, std::vector<std::pair<std::string, std::string>>& pairs);
    void answer_ask(const Ask& ask, bool accept);
    void refuse_on_door(const Ask& ask, bool asked);
    void answer_wild_ask(const Ask& ask, const std::vector<std::pair<std::string, std::string>>& pairs);
    bool serve_connected(Reader& in);
    bool serve_xact(const std::shared_ptr<Conversation>& conv, Reader& in);
    bool take_advack(const std::shared_ptr<Conversation>& conv, Reader& in);
    void advise_link(const std::shared_ptr<Conversation>& conv, Link& link, DWORD remaining);
    // The posts a conversation's links owe, asked for now that its channel has drained.
    void catch_up(const std::shared_ptr<Conversation>& conv);

    // Conversations (Conversations.cpp).
    std::shared_ptr<Conversation> add_conversation(bool client, int fd, const std::string& service,
                                                   const std::string& topic, uint32_t partner, HCONV handle = 0);
    void forget(const std::shared_ptr<Conversation>& conv);
    bool conv_frame(const std::shared_ptr<Conversation>& conv, const char* payload, size_t size);
    void conv_closed(const std::shared_ptr<Conversation>& conv);
    bool handle_conv_frame(const std::shared_ptr<Conversation>& conv, const char* payload, size_t size,
                           bool holdable);
    // Frames that call the callback, held while their conversation is blocked.
    bool holds(const Conversation& conv, const char* payload, size_t size) const;
    void release_held(const std::shared_ptr<Conversation>& conv);

    // Monitoring (Monitor.cpp).
    bool take_event(Reader& in);
    void report_callback(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD data1,
                         DWORD data2, HDDEDATA result);
    void report_conv(const Conversation& conv, bool made);
    void report_link(const Conversation& conv, const Link& link, bool made);
    void report_initiate(UINT message, uint32_t partner, const std::string& service, const std::string& topic);

    // The callback and the data lent to it (Instance.cpp).
    // Calls the program's callback, unless its filters say no; `refusal` is the answer then.
    HDDEDATA call(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD data1, DWORD data2);
    bool filtered(UINT type) const;
    // A callback answered CBR_BLOCK: its transaction is held and its conversation blocked.
    bool m_blocked_by_callback = false;
    HDDEDATA lend(const std::string& bytes, UINT format, HSZ item);
    void settle(HDDEDATA handle);
    bool take_bytes(HDDEDATA handle, std::string& out);

    DWORD m_id = 0;
    PFNCALLBACK m_callback = nullptr;
    DWORD m_flags = 0;
    UINT m_last_error = 0;
    bool m_alive = true;
    EventLoop* m_loop = nullptr;
    std::shared_ptr<Channel> m_desk;
    uint32_t m_desk_id = 0;
    bool m_welcomed = false;
    EventLoop::Id m_rejoin_timer = 0;
    std::set<uint32_t> m_acks;
    uint32_t m_next_seq = 1;
    std::vector<std::string> m_names;
    struct ConnectRequest {
        bool done = false;
        std::vector<HCONV> convs;
        HSZ service_req = 0;
        CONVCONTEXT context {};
        HCONV hconv = 0; // the handle the conversation gets, known to the server beforehand
        // Asked through a door: the server's refusal, with the channel it hands back.
        bool door_waiting = false;
        bool door_refused = false;
        bool door_asked = false; // ... by its callback, not for want of the name
        int door_fd = -1;
    };
    std::map<uint32_t, ConnectRequest> m_connects;
    std::map<uint32_t, std::shared_ptr<Channel>> m_client_doors; // by the server's instance
    std::map<uint32_t, std::shared_ptr<Channel>> m_server_doors; // by the client's instance
    std::map<std::string, uint32_t> m_door_names;               // folded service name -> server
    std::map<std::string, uint32_t> m_announcements;            // folded name -> its last one's number
    uint32_t m_next_req = 1;
    int m_callback_depth = 0;
    uint32_t m_monitor_mask = 0;
    uint32_t m_asking_client = 0; // the client whose connection XTYP_CONNECT is about
    std::chrono::milliseconds m_connect_wait = kMaxConnectWait;
    DWORD m_events_lost = 0;
};

// The process's instances, conversations and conversation lists.
struct Registry {
    static Registry& the();
    std::map<DWORD, std::shared_ptr<Instance>> instances;
    std::map<HCONV, std::shared_ptr<Conversation>> conversations;
    std::map<HCONVLIST, std::vector<HCONV>> lists;
    DWORD next_instance = 1;
    DWORD next_handle = 0x00010001;

    std::shared_ptr<Instance> instance(DWORD id);
    std::shared_ptr<Conversation> conversation(HCONV handle);
    DWORD new_handle();
};

// A CONVCONTEXT at an address that fits in 32 bits, one per nesting depth of callbacks.
CONVCONTEXT* low_context(int depth);

} // namespace win16::ddeml
