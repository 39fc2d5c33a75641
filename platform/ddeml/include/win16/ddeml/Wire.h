// The byte format of DDE traffic: every frame is a 32-bit little-endian payload length and the
// payload, whose first byte names the message. Writer builds a payload, Reader takes one apart and
// remembers whether anything was missing or left over, so a malformed frame is never half-used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace win16::ddeml {

// No frame is longer than this; a peer that announces a longer one loses its channel.
constexpr uint32_t kMaxFrame = 4u * 1024 * 1024;
// The largest datum a transaction carries (room is left for the frame's other fields).
constexpr uint32_t kMaxData = kMaxFrame - 4096;
// Service, topic and item names, as DDEML's string handles allow.
constexpr size_t kMaxName = 255;
// Every registration is also announced under the instance's own name, the service name and
// "(XXXX)" with the instance id in hexadecimal (up to eight digits). A service name leaves room
// for that suffix, so that the instance's name is a name every peer can read.
constexpr size_t kMaxInstanceSuffix = 10;
constexpr size_t kMaxServiceName = kMaxName - kMaxInstanceSuffix;

// Messages between a program and the desktop server.
enum class DeskMsg : uint8_t {
    // program -> desktop
    Hello = 1,      // u32 pid, u32 flags (kHelloClientOnly, kHelloFilterInits, kHelloRejoin)
    SetFilter,      // u8 on
    Register,       // u32 seq, str name
    Unregister,     // u32 seq, str name ("" for all of the instance's names)
    Connect,        // (+fd if paired) u32 req, u8 wild, str service, str topic, u8 has_ctx, raw[16] ctx,
                    // u32 client hconv, u8 paired: the client made the conversation's channel and
                    // this is the server's end; then (may be absent) u32 how many ms the client
                    // waits, which bounds the asking of servers and nodes; then (may be absent)
                    // u32 a server not to ask (it has just refused or not answered at its door)
    AskAnswer,      // (+fd if returned) u32 ask, u8 accept, u8 returned: a refusal hands the
                    // channel back for the next server
    WildAnswer,     // u32 ask, u32 count, count x (str service, str topic)
    Report = 40,    // an event for the monitors (MonitorEvent.h), sent only while a monitor runs
    // desktop -> program
    Welcome = 64,   // u32 instance id on the desktop
    Ack,            // u32 seq
    Registered,     // str name, str instance-specific name, then (may be absent) u32 the
                    // announcement's number (they count up from 1)
    Unregistered,   // the same
    Ask,            // (+fd unless wild) u32 ask, u8 wild, str service, str topic, u8 has_ctx, raw[16] ctx,
                    // u32 client instance, u32 client hconv; a single connection then (may be
                    // absent) u32 door: nonzero when this server is the first the desktop asks for
                    // the name, the number the next announcement will have (see ConvMsg::Accept)
    Connected,      // (+fd) server side: u32 ask, str service, str topic, u8 has_ctx, raw[16] ctx, u32 client instance
    ConnectResult,  // (+fd) client side: u32 req, str service, str topic, u32 server instance
    ConnectDone,    // u32 req
    Offer,          // (+fd) client side: u32 req, str service, str topic, u32 server instance; the
                    // server asked at the other end answers Accept on it, or closes it
    MonitorMask = 100, // u32 the MF_* flags some monitor of the desktop asks for (0: none runs)
    Event,             // to a monitor: u32 pid, str program, u32 partner pid, str partner program, the report
};

constexpr uint32_t kHelloClientOnly = 1;
constexpr uint32_t kHelloFilterInits = 2;
// An instance coming back after its desktop server died: it is told of every name registered.
constexpr uint32_t kHelloRejoin = 4;
constexpr uint32_t kHelloMonitor = 8; // with the MF_* flags it watches in the same word
constexpr uint32_t kMaxWildPairs = 4096;

// Messages on a door: a channel between a client and the first server for a name that took its
// connection, over which the client asks that server directly for its next connections by the
// name, until an announcement of the name numbered from the Accept's door on.
enum class DoorMsg : uint8_t {
    Ask = 1, // client -> server (+fd, the conversation's channel): u32 req, str service, str topic,
             // u8 has_ctx, raw[16] ctx, u32 client hconv; the server answers Accept on the channel
    Refused, // server -> client (+fd, the channel handed back): u32 req, u8 asked: its callback
             // said no (else the name is no longer the server's, and the desktop decides)
};

// Messages on a conversation's own channel.
enum class ConvMsg : uint8_t {
    Xact = 1, // client -> server: u32 xid, u16 type, u16 fmt, str item, u8 has_data, bytes data
    Reply,    // server -> client: u32 xid, u8 outcome, u16 flags, u8 has_data, bytes data
    AdvData,  // server -> client: u32 seq, u16 fmt, str item, u8 has_data, bytes data, u8 ackreq
    AdvAck,   // client -> server: u32 seq, u16 flags
    Accept,   // server -> client, first on an offered channel: u32 the server's hconv, u32 its
              // instance on the desktop, str service, str topic, then (may be absent) u32 door
              // (the Ask's), u8 with_fd (+fd: the client's end of a door, the first time)
    Partner,  // either way, first on a channel the desktop paired: u32 the sender's hconv
};

enum class Outcome : uint8_t { Done = 0, Refused = 1, Busy = 2 };

class Writer final {
public:
    explicit Writer(uint8_t kind) { m_buf.resize(4); m_buf.push_back(static_cast<char>(kind)); }
    Writer& u8(uint8_t v) { m_buf.push_back(static_cast<char>(v)); return *this; }
    Writer& u16(uint16_t v) { return raw(&v, 2); }
    Writer& u32(uint32_t v) { return raw(&v, 4); }
    Writer& str(std::string_view s) { u32(static_cast<uint32_t>(s.size())); m_buf.append(s); return *this; }
    Writer& bytes(const void* p, size_t n) { u32(static_cast<uint32_t>(n)); m_buf.append(static_cast<const char*>(p), n); return *this; }
    Writer& raw(const void* p, size_t n) { m_buf.append(static_cast<const char*>(p), n); return *this; }
    // The whole frame, length prefix included.
    std::string take()
    {
        uint32_t n = static_cast<uint32_t>(m_buf.size() - 4);
        std::memcpy(m_buf.data(), &n, 4);
        return std::move(m_buf);
    }

private:
    std::string m_buf;
};

class Reader final {
public:
    Reader(const char* p, size_t n) : m_p(p), m_n(n) {}
    uint8_t u8() { uint8_t v = 0; raw(&v, 1); return v; }
    uint16_t u16() { uint16_t v = 0; raw(&v, 2); return v; }
    uint32_t u32() { uint32_t v = 0; raw(&v, 4); return v; }
    // A length-prefixed string of at most `limit` bytes.
    std::string str(size_t limit = kMaxName)
    {
        uint32_t n = u32();
        if (!m_ok || n > limit || n > m_n - m_pos) {
            m_ok = false;
            return {};
        }
        std::string s(m_p + m_pos, n);
        m_pos += n;
        return s;
    }
    std::string data() { return str(kMaxData); }
    void raw(void* out, size_t n)
    {
        if (!m_ok || n > m_n - m_pos) {
            m_ok = false;
            std::memset(out, 0, n);
            return;
        }
        std::memcpy(out, m_p + m_pos, n);
        m_pos += n;
    }
    bool ok() const { return m_ok; }
    // True when every byte was read and nothing was missing.
    bool complete() const { return m_ok && m_pos == m_n; }

private:
    const char* m_p;
    size_t m_n;
    size_t m_pos = 0;
    bool m_ok = true;
};

// The body of ConnectResult and Offer, which share one layout, and the descriptor that came with it.
struct ConnectReply {
    int fd = -1;
    uint32_t req = 0;
    std::string service;
    std::string topic;
    uint32_t server = 0;
};

// Nothing when the body is malformed or its descriptor is missing; what did come is closed then.
inline std::optional<ConnectReply> read_connect_reply(Reader& in, int fd)
{
    ConnectReply r;
    r.req = in.u32();
    r.service = in.str();
    r.topic = in.str();
    r.server = in.u32();
    if (!in.complete() || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    r.fd = fd;
    return r;
}

} // namespace win16::ddeml
