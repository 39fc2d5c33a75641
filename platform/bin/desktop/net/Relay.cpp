/*
 * Joins one desktop connection to one link and passes conversations between them, numbered by the
 * link's side. An Open from the link becomes a Connect to the desktop, and the number waits in
 * m_opening until a server is connected or the desktop is done asking. The answer moves it to
 * m_convs, directly or by way of m_offered, and from then on its frames are wrapped for the link
 * or unwrapped for the server. A handler that returns false on the link ends that stream, and the
 * end of either the link or the desktop sets m_done, which stops run().
 */
#include "Relay.h"

#include "LinkWire.h"
#include "StreamChannel.h"

#include "win16/core/EventLoop.h"
#include "win16/core/Prefix.h"
#include "win16/ddeml/Channel.h"
#include "win16/ddeml/Desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unistd.h>

namespace win16::net {

using ddeml::Channel;
using ddeml::ConvMsg;
using ddeml::DeskMsg;
using ddeml::Reader;
using ddeml::Writer;

namespace {

bool valid_name(const std::string& name) { return !name.empty() && name.size() <= ddeml::kMaxName; }

// Of the conversation messages, only transactions and acknowledgements of advised data may come
// from the link; another kind makes link_frame refuse the frame and so ends the whole link.
bool client_may_send(uint8_t kind)
{
    return kind == static_cast<uint8_t>(ConvMsg::Xact) || kind == static_cast<uint8_t>(ConvMsg::AdvAck);
}

// The counterpart for a server's frames: replies and advised data. An Accept is absent because
// take_offer consumes it before this check applies.
bool server_may_send(uint8_t kind)
{
    return kind == static_cast<uint8_t>(ConvMsg::Reply) || kind == static_cast<uint8_t>(ConvMsg::AdvData);
}

} // namespace

class Relay final {
public:
    Relay(int desk_fd, int in_fd, int out_fd)
        : m_loop(EventLoop::current())
    {
        m_desk = Channel::create(desk_fd);
        // The callbacks hold a plain pointer to the relay, so the destructor must clear the close
        // handlers before the members go.
        m_desk->on_frame = [this](const char* p, size_t n) { return desk_frame(p, n); };
        m_desk->on_close = [this] { m_done = true; };
        m_link = StreamChannel::create(in_fd, out_fd, kMaxLinkFrame);
        m_link->on_frame = [this](const char* p, size_t n) { return link_frame(p, n); };
        m_link->on_close = [this] { m_done = true; };
    }

    ~Relay()
    {
        for (auto* convs : {&m_convs, &m_offered})
            for (auto& [conv, channel] : *convs) {
                // Without this, closing would run the handler, which defers work that uses the
                // relay after it is gone.
                channel->on_close = nullptr;
                channel->close();
            }
        m_link->on_close = nullptr;
        m_desk->on_close = nullptr;
    }

    void start()
    {
        // Hello must be the first message on the desktop connection, since it introduces this
        // process as client-only; Ready then tells the other side that opens may come.
        m_desk->start();
        m_desk->send(Writer(static_cast<uint8_t>(DeskMsg::Hello)).u32(static_cast<uint32_t>(getpid()))
                         .u32(ddeml::kHelloClientOnly).take());
        m_link->start();
        m_link->send(Writer(static_cast<uint8_t>(LinkMsg::Ready)).u32(kLinkVersion).take());
    }

    bool done() const { return m_done; }

    void run()
    {
        start();
        // The 500 ms only bound one wait; a closed link or desktop sets m_done from within the
        // pump.
        while (!m_done)
            m_loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(500));
        // What the link still has to say (the last closes) goes out before we leave.
        for (int i = 0; i < 50 && m_link->is_open() && m_link->backlog(); ++i)
            m_loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(20));
    }

private:
    bool link_frame(const char* payload, size_t size)
    {
        // The stream refuses empty frames, so there is a kind byte to read.
        auto kind = static_cast<LinkMsg>(static_cast<uint8_t>(payload[0]));
        Reader in(payload + 1, size - 1);
        switch (kind) {
        case LinkMsg::Open: {
            uint32_t conv = in.u32();
            std::string service = in.str();
            std::string topic = in.str();
            uint8_t has_ctx = in.u8();
            char ctx[16];
            in.raw(ctx, sizeof ctx);
            // A desktop of version 2 paces the conversation; one of version 1 sends no window.
            uint64_t window = kUnpaced;
            if (in.ok() && !in.complete())
                window = in.u32();
            // Both names must be non-empty and within kMaxName, and the number must be neither
            // waiting nor in use: a second Open for it would overwrite the first one's state.
            if (!in.complete() || !valid_name(service) || !valid_name(topic) || m_opening.count(conv) ||
                m_convs.count(conv))
                return false;
            // Recorded before the Connect goes out, because ConnectResult and Offer close the
            // descriptor of any number they do not find here.
            m_opening[conv] = window;
            m_desk->send(Writer(static_cast<uint8_t>(DeskMsg::Connect))
                             .u32(conv)
                             .u8(0)
                             .str(service)
                             .str(topic)
                             .u8(has_ctx != 0)
                             .raw(ctx, sizeof ctx)
                             .u32(0)
                             .u8(0)
                             .take());
            return true;
        }
        case LinkMsg::Frame: {
            uint32_t conv = in.u32();
            // Something must follow the link header, and its first byte is the kind of the carried
            // message. It is checked before the lookup, so a forbidden kind ends the link even for
            // a conversation that is already gone.
            if (!in.ok() || size <= kLinkFrameHeader || !client_may_send(static_cast<uint8_t>(payload[kLinkFrameHeader])))
                return false;
            auto it = m_convs.find(conv);
            if (it == m_convs.end())
                return true; // ended on this side meanwhile
            it->second->send(carried_frame(payload, size));
            return true;
        }
        case LinkMsg::Close: {
            uint32_t conv = in.u32();
            if (!in.complete())
                return false;
            if (auto it = m_convs.find(conv); it != m_convs.end()) {
                // The local copy keeps the channel alive once its map entry is erased. Its close
                // handler is cleared so that no Close is sent back for a conversation the other
                // side has just ended itself.
                auto channel = it->second;
                m_convs.erase(it);
                channel->on_close = nullptr;
                channel->close();
            }
            return true;
        }
        case LinkMsg::Credit: {
            uint32_t conv = in.u32();
            uint32_t more = in.u32();
            if (!in.complete())
                return false;
            // A credit adds to what the server's channel may read, so a server that sends faster
            // than the client takes is held back here instead of filling the link's backlog.
            if (auto it = m_convs.find(conv); it != m_convs.end())
                it->second->widen_reading(more);
            return true; // ended on this side meanwhile
        }
        default:
            return false;
        }
    }

    // The server's channel reads no more than the desktop's window of the conversation.
    static void pace(Channel& channel, uint64_t window)
    {
        if (window != kUnpaced)
            channel.limit_reading(window);
    }

    bool desk_frame(const char* payload, size_t size)
    {
        auto kind = static_cast<DeskMsg>(static_cast<uint8_t>(payload[0]));
        Reader in(payload + 1, size - 1);
        switch (kind) {
        case DeskMsg::ConnectResult: {
            // The descriptor arrives beside the message, not in it, and has to be taken for this
            // very frame.
            auto reply = read_connect_reply(in, m_desk->take_fd());
            if (!reply)
                return false;
            int fd = reply->fd;
            uint32_t conv = reply->req;
            std::string service = std::move(reply->service);
            std::string topic = std::move(reply->topic);
            auto opening = m_opening.find(conv);
            // Nobody waits for this number any more, so the descriptor has no owner and would leak
            // if it were not closed here.
            if (opening == m_opening.end()) {
                ::close(fd);
                return true;
            }
            // Copied out first, because erasing the entry invalidates the iterator. With the entry
            // gone, a later ConnectDone for this number reports no failure.
            uint64_t window = opening->second;
            m_opening.erase(opening);
            auto channel = Channel::create(fd);
            pace(*channel, window);
            channel->on_frame = [this, conv](const char* p, size_t n) {
                // A frame that would exceed the link's limit once wrapped must be stopped here:
                // the far end would close the entire link over it, not just this conversation.
                if (!server_may_send(static_cast<uint8_t>(p[0])) || n + kLinkFrameHeader > kMaxLinkFrame)
                    return false;
                return m_link->send(Writer(static_cast<uint8_t>(LinkMsg::Frame)).u32(conv).raw(p, n).take());
            };
            channel->on_close = [this, conv] {
                // Deferred because erasing the map entry may destroy the channel whose handler is
                // still running.
                m_loop.defer([this, conv] {
                    auto it = m_convs.find(conv);
                    // By the time this runs the link may have closed the conversation and reused
                    // its number; an open channel under it is a newer one and stays.
                    if (it == m_convs.end() || it->second->is_open())
                        return;
                    m_convs.erase(it);
                    m_link->send(Writer(static_cast<uint8_t>(LinkMsg::Close)).u32(conv).take());
                });
            };
            // Entered before the channel starts, so that its close handler finds the entry to
            // remove.
            m_convs[conv] = channel;
            channel->start();
            m_link->send(
                Writer(static_cast<uint8_t>(LinkMsg::Opened)).u32(conv).u8(1).str(service).str(topic).take());
            return true;
        }
        case DeskMsg::Offer:
            return take_offer(in);
        case DeskMsg::ConnectDone: {
            uint32_t conv = in.u32();
            if (!in.complete())
                return false;
            // The desktop has finished asking servers, so an offer still unanswered is dropped.
            // Erasing from m_opening succeeds only when no server took the conversation, and only
            // then is the failed Opened sent; after a success this does nothing.
            m_offered.erase(conv);
            if (m_opening.erase(conv))
                m_link->send(Writer(static_cast<uint8_t>(LinkMsg::Opened)).u32(conv).u8(0).str("").str("").take());
            return true;
        }
        case DeskMsg::Welcome:
        case DeskMsg::Ack:
        case DeskMsg::Registered:
        case DeskMsg::Unregistered:
            return true;
        default:
            return true; // what a client-only instance has no use for
        }
    }

    // A channel to a server that is being asked; its acceptance, first on it, opens the
    // conversation, and the acceptance itself stays on this side.
    bool take_offer(Reader& in)
    {
        auto reply = read_connect_reply(in, m_desk->take_fd());
        if (!reply)
            return false;
        int fd = reply->fd;
        uint32_t conv = reply->req;
        std::string service = std::move(reply->service);
        std::string topic = std::move(reply->topic);
        auto opening = m_opening.find(conv);
        if (opening == m_opening.end()) {
            ::close(fd);
            return true;
        }
        auto channel = Channel::create(fd);
        pace(*channel, opening->second);
        channel->on_frame = [this, conv, service, topic](const char* p, size_t n) {
            // Until the number leaves m_opening, the one frame allowed is Accept; anything else
            // closes this channel. Afterwards the same handler forwards frames as for a direct
            // connection.
            if (m_opening.count(conv)) {
                auto offered = m_offered.find(conv);
                if (static_cast<uint8_t>(p[0]) != static_cast<uint8_t>(ConvMsg::Accept) || offered == m_offered.end())
                    return false;
                // The channel moves from m_offered to m_convs before Opened is sent, so frames the
                // client sends on hearing of it find their conversation.
                m_opening.erase(conv);
                m_convs[conv] = offered->second;
                m_offered.erase(offered);
                m_link->send(
                    Writer(static_cast<uint8_t>(LinkMsg::Opened)).u32(conv).u8(1).str(service).str(topic).take());
                return true;
            }
            if (!server_may_send(static_cast<uint8_t>(p[0])) || n + kLinkFrameHeader > kMaxLinkFrame)
                return false;
            return m_link->send(Writer(static_cast<uint8_t>(LinkMsg::Frame)).u32(conv).raw(p, n).take());
        };
        channel->on_close = [this, conv] {
            m_loop.defer([this, conv] {
                // The next server's offer may already have replaced this entry; the is_open test
                // keeps that newer channel. No message goes to the link, as the client's open is
                // still pending.
                if (auto offered = m_offered.find(conv); offered != m_offered.end() && !offered->second->is_open()) {
                    m_offered.erase(offered); // refused: the desktop asks the next server
                    return;
                }
                auto it = m_convs.find(conv);
                if (it == m_convs.end() || it->second->is_open())
                    return;
                m_convs.erase(it);
                m_link->send(Writer(static_cast<uint8_t>(LinkMsg::Close)).u32(conv).take());
            });
        };
        m_offered[conv] = channel;
        channel->start();
        return true;
    }

    EventLoop& m_loop;
    std::shared_ptr<Channel> m_desk;
    std::shared_ptr<StreamChannel> m_link;
    static constexpr uint64_t kUnpaced = UINT64_MAX;
    // A number is in here or in m_convs, not both; link_frame refuses an Open that would break
    // this.
    std::map<uint32_t, uint64_t> m_opening; // the window each open asked for
    std::map<uint32_t, std::shared_ptr<Channel>> m_convs;
    // Channels whose server has not accepted yet; their numbers are still in m_opening.
    std::map<uint32_t, std::shared_ptr<Channel>> m_offered;
    bool m_done = false;
};

// Callers see only a declaration of Relay, so the deletion has to be compiled here, where the type
// is complete.
void RelayDeleter::operator()(Relay* relay) const { delete relay; }

std::unique_ptr<Relay, RelayDeleter> start_relay(int desk_fd, int in_fd, int out_fd)
{
    std::unique_ptr<Relay, RelayDeleter> relay(new Relay(desk_fd, in_fd, out_fd));
    relay->start();
    return relay;
}

bool relay_done(const Relay& relay) { return relay.done(); }

int run_relay(const std::string& prefix, int in_fd, int out_fd)
{
    // Must come before Prefix::current(), which is to pick up the prefix given. An empty one
    // leaves the environment as it was.
    if (!prefix.empty())
        setenv("WIN16_PREFIX", prefix.c_str(), 1);
    // Only a prefix of our own (given, or the default one) whose settings nobody else can have
    // written: another user's desktop is not ours to serve, and its settings are not ours to
    // follow. The prefix refuses anything else, and to be made where others could change it.
    try {
        Prefix::current();
    } catch (const std::exception& e) {
        // Errors go to stderr, which ssh passes to the log on the other side; the link's own
        // stream must carry nothing but frames.
        std::fprintf(stderr, "win16desk: %s\n", e.what());
        return 1;
    }
    // The desktop's socket is checked to be served by this user (try_connect).
    int desk = ddeml::connect_desktop();
    if (desk < 0) {
        std::fprintf(stderr, "win16desk: cannot reach the desktop of the prefix\n");
        return 1;
    }
    Relay relay(desk, in_fd, out_fd);
    relay.run();
    return 0;
}

} // namespace win16::net
