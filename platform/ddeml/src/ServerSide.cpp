// The server's side: the connections the desktop asks about, the transactions served, advise loops.
#include "Instance.h"
#include "InstanceMessages.h"

#include "DataTable.h"
#include "StringTable.h"
#include "TempNames.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace win16::ddeml {

// Takes a connection question from the desktop, lets the callback decide and sends the answer.
// False means the frame was malformed or a single connection came without its descriptor; no
// callback has run then.
bool Instance::serve_ask(Reader& in)
{
    Ask ask;
    ask.id = in.u32();
    ask.wild = in.u8() != 0;
    ask.service = in.str();
    ask.topic = in.str();
    ask.has_ctx = in.u8() != 0;
    in.raw(&ask.context, sizeof ask.context);
    ask.client = in.u32();
    ask.client_conv = in.u32();
    // This last field is optional and is read only when bytes remain. A frame that ends before it
    // is still complete, and door_as_of keeps its initial value.
    if (!ask.wild && in.ok() && !in.complete())
        ask.door_as_of = in.u32();
    // A wildcard question carries no channel. For a single connection this function owns the
    // descriptor from here, so the failure path below must close it.
    ask.fd = ask.wild ? -1 : m_desk->take_fd();
    if (!in.complete() || (!ask.wild && ask.fd < 0)) {
        if (ask.fd >= 0)
            ::close(ask.fd);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    bool accept = ask_callback(ask, pairs);
    if (ask.wild)
        answer_wild_ask(ask, pairs);
    else
        answer_ask(ask, accept);
    return true;
}

// XTYP_CONNECT's yes or no, or for a wildcard the pairs XTYP_WILDCONNECT names (read while the
// names the callback was given still live). No callback for a connection to itself the instance
// refuses.
bool Instance::ask_callback(const Ask& ask, std::vector<std::pair<std::string, std::string>>& pairs)
{
    bool self_connect = ask.client == m_desk_id;
    if (self_connect && (m_flags & CBF_FAIL_SELFCONNECTIONS))
        return false;
    bool accept = false;
    TempNames names;
    HSZ hszService = names.add(ask.service);
    HSZ hszTopic = names.add(ask.topic);
    // The callback receives the address of the context in a 32-bit argument, so the copy has to
    // lie where a DWORD can hold its address. Without a context the argument comes from a null
    // pointer.
    CONVCONTEXT* low = ask.has_ctx ? low_context(m_callback_depth) : nullptr;
    if (low)
        *low = ask.context;
    auto ctx_arg = static_cast<DWORD>(reinterpret_cast<uintptr_t>(low));
    m_asking_client = ask.client;
    if (!ask.wild) {
        accept = call(XTYP_CONNECT, 0, 0, hszTopic, hszService, 0, ctx_arg, self_connect) != 0;
    } else if (HDDEDATA answer = call(XTYP_WILDCONNECT, 0, 0, hszTopic, hszService, 0, ctx_arg, self_connect)) {
        if (DataObject* object = DataTable::the().find(answer)) {
            const std::string& bytes = object->bytes;
            // Reads whole pairs only, so a trailing fragment is ignored, and stops at
            // kMaxWildPairs. A pair with both handles zero ends the list, while a pair with just
            // one name missing is skipped and the reading goes on.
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
            // The loop reads the bytes inside the data object, so the answer may be settled only
            // after it. The pairs hold copies of the names and outlive this.
            settle(answer);
        }
    }
    m_asking_client = 0;
    return accept;
}

// A single connection: accepted on the channel it came with, straight to the client, or the
// channel handed back to the desktop for the next server.
void Instance::answer_ask(const Ask& ask, bool accept)
{
    // Stays null unless the connection is accepted, and so tells the code below who owns ask.fd:
    // the conversation when it is set, this function otherwise.
    std::shared_ptr<Conversation> conv;
    if (accept && m_alive) {
        conv = add_conversation(false, ask.fd, ask.service, ask.topic, ask.client);
        conv->partner_conv = ask.client_conv;
        conv->context = ask.has_ctx ? ask.context : default_context();
        // The names as this server knows them: "any service" is its first.
        const std::string& name = ask.service.empty() && !m_names.empty() ? m_names.front() : ask.service;
        Writer accept_msg = conv_msg(ConvMsg::Accept);
        accept_msg.u32(conv->handle).u32(m_desk_id).str(name).str(ask.topic).u32(ask.door_as_of);
        // The client's first connection by this name here: the door comes with the answer.
        int fds[2] = {-1, -1};
        // A door is made only if the client asked with a nonzero door_as_of, none exists for it
        // yet and the socket pair could be created. If the pair fails, the connection is still
        // accepted and the flag in the message says that no door came.
        bool new_door = ask.door_as_of && !m_server_doors.count(ask.client) &&
                        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
        accept_msg.u8(new_door);
        if (new_door) {
            // One end stays here as the server's door; the other travels with the Accept message,
            // and send_taking takes it over.
            add_door(false, ask.client, fds[0]);
            conv->channel->send_taking(accept_msg.take(), fds[1]);
        } else {
            conv->channel->send(accept_msg.take());
        }
        if (monitored(MF_SENDMSGS))
            report_initiate(WM_DDE_ACK, ask.client, ask.service, ask.topic);
    }
    if (ask.door) {
        if (!conv)
            refuse_on_door(ask, true);
    } else if (!m_desk || !m_desk->is_open()) {
        if (!conv)
            ::close(ask.fd); // the client sees the refusal as the channel's end
    } else if (conv) {
        // The last two bytes are the verdict and whether the channel comes back: 1, 0 for an
        // acceptance, 0, 1 for the refusal below, which carries the descriptor.
        m_desk->send(desk(DeskMsg::AskAnswer).u32(ask.id).u8(1).u8(0).take());
    } else {
        // Refused: the unused channel goes back for the next server the desktop asks.
        m_desk->send_taking(desk(DeskMsg::AskAnswer).u32(ask.id).u8(0).u8(1).take(), ask.fd);
    }
    // The Accept message has gone out before this callback runs, so whatever the callback sends on
    // the channel arrives after it. A conversation that ended in the meantime gets no
    // confirmation.
    if (conv && !conv->terminated) {
        if (monitored(MF_CONV))
            report_conv(*conv, true);
        call(XTYP_CONNECT_CONFIRM, 0, conv->handle, conv->topic, conv->service, 0, 0, conv->self);
    }
}

// An answer goes out even when there are no pairs, with a count of 0, so a refused or fruitless
// question is still answered.
void Instance::answer_wild_ask(const Ask& ask, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    if (!m_desk || !m_desk->is_open())
        return;
    Writer out = desk(DeskMsg::WildAnswer);
    out.u32(ask.id).u32(static_cast<uint32_t>(pairs.size()));
    for (const auto& [svc, top] : pairs)
        out.str(svc).str(top);
    m_desk->send(out.take());
}

// Takes over a connection without asking XTYP_CONNECT: the conversation is added, the client's
// side is sent its handle, and the callback hears only the confirmation.
bool Instance::serve_connected(Reader& in)
{
    // Taken before the frame is checked, so that a malformed frame cannot leave the descriptor
    // open.
    int fd = m_desk->take_fd();
    // The value is not used, but it must be read for the fields after it to line up.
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

// Serves one transaction: checks the frame, runs the callback and replies with the same xid. False
// is kept for a malformed frame; a refusal by the callback is a normal reply and returns true, as
// does a transaction held because the callback blocked.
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
    // Only an advise start may carry the two flag bits. XTYP_ADVSTART | XTYPF_NODATA passes with
    // base XTYP_ADVSTART, but XTYP_REQUEST | XTYPF_NODATA differs from its base and is rejected.
    UINT base = type & ~(XTYPF_NODATA | XTYPF_ACKREQ);
    if (base != XTYP_ADVSTART && type != base)
        return false;
    if (base != XTYP_REQUEST && base != XTYP_POKE && base != XTYP_EXECUTE && base != XTYP_ADVSTART &&
        base != XTYP_ADVSTOP)
        return false;
    if (base != XTYP_EXECUTE && item.empty())
        return false;

    // Holds the item's handle until this function returns, so it stays valid through the callback
    // and after a link drops its own reference.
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
            // Data over kMaxData is refused rather than cut short, but the answer is settled in
            // either case.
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
        // The handle is lent for the length of the callback and removed straight after it.
        HDDEDATA handle = lend(has_data ? data : std::string(), format, hszItem);
        HDDEDATA answer = call(base, format, hconv, conv->topic, hszItem, handle, 0, 0);
        DataTable::the().remove(handle);
        if (m_blocked_by_callback)
            return true;
        flags = static_cast<uint16_t>(answer & 0xFFFF);
        // The acknowledge bit outranks the busy bit: both set gives Done, DDE_FBUSY alone gives
        // Busy, and neither gives Refused.
        outcome = (flags & DDE_FACK) ? Outcome::Done : (flags & DDE_FBUSY) ? Outcome::Busy : Outcome::Refused;
        break;
    }
    case XTYP_ADVSTART:
        if (call(XTYP_ADVSTART, format, hconv, conv->topic, hszItem, 0, 0, 0) && !m_blocked_by_callback) {
            outcome = Outcome::Done;
            flags = DDE_FACK;
            // The callback may have ended the conversation; then no link is recorded.
            if (!conv->terminated && hszItem) {
                Link* link = nullptr;
                for (auto& each : conv->links)
                    if (each.item == hszItem && each.format == format)
                        link = &each;
                // A link is known by its item and format. Starting it again reuses the entry and
                // replaces only its flags, so the reference on the item is taken once per link and
                // matches the single release when it is stopped.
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
        // Stopping a link that does not exist calls no callback and is answered as Refused.
        auto it = std::find_if(conv->links.begin(), conv->links.end(),
                               [&](const Link& l) { return l.item == hszItem && l.format == format; });
        if (it != conv->links.end()) {
            if (monitored(MF_LINKS))
                report_link(*conv, *it, false);
            // The link is gone before the callback runs, so a post made from inside it no longer
            // finds the link. The item is read for the release first, because erasing invalidates
            // the iterator.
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
    // The callback can have closed the channel, in which case there is nobody left to answer.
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

// Matches an acknowledgement to the link waiting for that number. One that fits no link is ignored
// and still returns true, since the frame itself was well formed.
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
        // Posts made while the link waited left only this one mark. Three posts in that time lead
        // to a single update here, with the data as it is now.
        if (link.pending) {
            link.pending = false;
            advise_link(conv, link, CADV_LATEACK);
        }
        // The callback run by advise_link may have changed the links, so the loop must not go on
        // with them.
        break;
    }
    return true;
}

// Sends one update for a link, fetching the data through XTYP_ADVREQ unless the link asked for
// notices only. A link that wants acknowledgements has at most one update under way; a further one
// is only marked as pending until take_advack sees the answer.
void Instance::advise_link(const std::shared_ptr<Conversation>& conv, Link& link, DWORD remaining)
{
    if ((link.flags & XTYPF_ACKREQ) && link.awaiting_ack) {
        link.pending = true;
        return;
    }
    // Copied because the callback can remove the link, after which the reference must not be used.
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
        // Checked after settling, so data too large to send is still given back.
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
    // Numbered only once it is sure to be sent, so an update dropped above uses up no number.
    uint32_t seq = conv->next_seq++;
    bool ackreq = current->flags & XTYPF_ACKREQ;
    if (ackreq) {
        // Recorded before sending, so the link already waits for this number when its
        // acknowledgement is read.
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
        // Only live server ends of this instance count; the registry also holds client ends and
        // those of other instances.
        if (conv->instance != m_id || conv->client || conv->terminated || conv->topic != topic)
            continue;
        for (const auto& link : conv->links)
            if (link.item == item)
                targets.emplace_back(conv, link.format);
    }
    // Each callback is told how many targets are still to come: three targets see 2, 1 and 0.
    DWORD remaining = static_cast<DWORD>(targets.size());
    for (auto& [conv, format] : targets) {
        --remaining;
        if (conv->terminated || !conv->channel)
            continue;
        // The link is looked up again by item and format, since an earlier callback may have
        // removed it.
        for (auto& link : conv->links)
            if (link.item == item && link.format == format) {
                // A link that already owes posts adds to its debt even if the channel is free
                // again, so a new post cannot overtake the older ones.
                if (link.owed > 0 || conv->channel->busy()) {
                    // The peer is behind: this post waits, in its turn, for it to catch up.
                    ++link.owed;
                    // One handler serves every link of the conversation, so it is installed only
                    // once.
                    if (!conv->channel->on_drained) {
                        conv->channel->cut_off_when_stalled(); // one that reads nothing is gone
                        // The handler is stored in the conversation's own channel. Weak references
                        // keep it from holding the conversation or the instance alive, and it does
                        // nothing once either is gone.
                        std::weak_ptr<Instance> weak_self = weak_from_this();
                        std::weak_ptr<Conversation> weak_conv = conv;
                        conv->channel->on_drained = [weak_self, weak_conv] {
                            auto self = weak_self.lock();
                            auto c = weak_conv.lock();
                            if (self && c && self->alive())
                                self->catch_up(c);
                        };
                    }
                } else {
                    advise_link(conv, link, remaining);
                }
                // There is one link for each item and format. Leaving here also avoids walking
                // links that the callback may have changed.
                break;
            }
    }
    return true;
}

void Instance::catch_up(const std::shared_ptr<Conversation>& conv)
{
    // Keeps the instance alive while the callbacks below run.
    auto self = shared_from_this();
    // Link by link, oldest post first, until the channel is busy again (its next drain goes on).
    for (size_t i = 0; i < conv->links.size(); ++i) {
        // All of this is tested again on each round, because the callback can remove links or end
        // the conversation, and each update sent can fill the channel.
        while (i < conv->links.size() && conv->links[i].owed > 0 && !conv->terminated && conv->channel &&
               conv->channel->is_open() && !conv->channel->busy()) {
            Link& link = conv->links[i];
            // Paid off before the call, since the link may no longer exist after it. A link owing
            // 3 posts passes 2, 1 and then 0 as the number remaining.
            --link.owed;
            advise_link(conv, link, static_cast<DWORD>(std::min<uint64_t>(link.owed, 0xFFFF)));
        }
    }
}

// Tells whether a busy channel still delays posts of this instance. A link that only waits for an
// acknowledgement does not count.
bool Instance::advise_held_back() const
{
    for (const auto& [handle, conv] : Registry::the().conversations) {
        if (conv->instance != m_id || conv->client || conv->terminated)
            continue;
        for (const auto& link : conv->links)
            if (link.owed > 0)
                return true;
    }
    return false;
}

} // namespace win16::ddeml
