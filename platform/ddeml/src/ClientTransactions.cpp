// The client's transactions: sent, waited for or completed later, their replies and advise data.
#include "Instance.h"
#include "InstanceMessages.h"

#include "DataTable.h"
#include "StringTable.h"
#include "TempNames.h"

#include <algorithm>

namespace win16::ddeml {

namespace {

// The caller's type may carry advise flags, so they are masked off first: an XTYP_ADVSTART with
// XTYPF_ACKREQ set still yields DMLERR_ADVACKTIMEOUT.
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

} // namespace

// Files a Pending record under a fresh xid, sends the Xact frame and then goes one of two ways.
// With TIMEOUT_ASYNC it returns 1 at once, puts the xid in *result and leaves the rest to
// complete_async. Otherwise it pumps the event loop until take_reply or the end of the
// conversation marks the record done, or the time runs out. A finished request returns a data
// handle, the other types return 1, and a failure returns 0 with the error set on both the
// instance and the conversation.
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
    // Only XTYP_ADVSTART may carry XTYPF_NODATA or XTYPF_ACKREQ; with any other type the flags
    // make type differ from base, and the call is refused.
    if (!known || (base != XTYP_ADVSTART && type != base))
        return fail(DMLERR_INVALIDPARAMETER);
    std::string item_text;
    if (base != XTYP_EXECUTE) {
        item_text = name_of(item);
        if (item_text.empty())
            return fail(DMLERR_INVALIDPARAMETER);
    }
    bool async = timeout == TIMEOUT_ASYNC;
    // The xid is what the caller later matches against XTYP_XACT_COMPLETE or gives to abandon, and
    // *result is the one place it is handed out.
    if (async && !result)
        return fail(DMLERR_INVALIDPARAMETER);
    if (data && data->size() > kMaxData)
        return fail(DMLERR_MEMORY_ERROR);
    if (conv->terminated || !conv->channel || !conv->channel->is_open())
        return fail(DMLERR_NO_CONV_ESTABLISHED);

    // The pump below can run callbacks that let go of this instance; the extra reference keeps it
    // alive until the function returns.
    auto self = shared_from_this();
    auto pending = std::make_shared<Pending>();
    pending->xid = conv->next_xid++;
    // Zero is skipped when the counter wraps, because abandon reads xid 0 as all asynchronous
    // transactions.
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
    // Filed before the frame is sent, so that an answer finds its record by xid.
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
    // One pump may return for unrelated events, so done and the clock are checked again each
    // round. The record is shared with conv->pending, and stays valid here even if a callback
    // disconnects the conversation and clears that map.
    while (!pending->done) {
        auto now = Clock::now();
        if (now >= deadline)
            break;
        // Rounded up: with 0.4 ms left the pump waits 1 ms, where rounding down would give 0 and
        // spin until the deadline.
        m_loop->pump(EventLoop::Mode::WaitForEvents,
                     std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    // From here on a late answer finds no record in take_reply and is dropped.
    conv->pending.erase(pending->xid);
    if (item)
        StringTable::the().release(0, item);
    // Written before the outcome is judged, so the caller gets the reply's flags for a busy or
    // refused transaction too.
    if (result)
        *result = pending->flags;
    if (!pending->done)
        return fail(timeout_error(base));
    // An error set on this side, when the conversation ended, comes before the outcome: in that
    // case no reply has filled the outcome in.
    if (pending->error)
        return fail(pending->error);
    if (pending->outcome == Outcome::Busy)
        return fail(DMLERR_BUSY);
    if (pending->outcome != Outcome::Done)
        return fail(DMLERR_NOTPROCESSED);
    if (base == XTYP_REQUEST) {
        // The reply's bytes move into a data object that belongs to this instance, and the caller
        // gets its handle.
        DataObject object;
        object.instance = m_id;
        object.bytes = std::move(pending->data);
        object.format = format;
        object.item = item;
        return DataTable::the().add(std::move(object));
    }
    // A callback run by the pump may have disconnected the conversation after the reply came in.
    // Its links have then been released already, and one added now would keep an item that nobody
    // releases.
    if (base == XTYP_ADVSTART && Registry::the().conversations.count(conv->handle)) {
        auto it = std::find_if(conv->links.begin(), conv->links.end(),
                               [&](const Link& l) { return l.item == item && l.format == format; });
        // A link is known by item and format together. Starting the same pair again only replaces
        // the flags, so each link holds exactly one reference to its item.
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
        // Gives back the reference taken when the link was added; stopping a loop that is not in
        // the list still succeeds.
        if (it != conv->links.end()) {
            StringTable::the().release(0, it->item);
            conv->links.erase(it);
        }
    }
    return 1;
}

// Matches an answer to its record by xid and stores it there. A synchronous waiter sees done in
// its loop in transact, while an asynchronous record goes straight on to the callback. False is
// returned only for a malformed frame; an answer nobody waits for is still a good frame.
bool Instance::take_reply(const std::shared_ptr<Conversation>& conv, Reader& in)
{
    uint32_t xid = in.u32();
    auto outcome = static_cast<Outcome>(in.u8());
    uint16_t flags = in.u16();
    bool has_data = in.u8() != 0;
    std::string data = in.data();
    // The outcome was cast from a raw byte, so values past Busy, the last one accepted, are
    // rejected before anything is stored.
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
    // A request answered as done but without data has nothing to hand over; as Refused it ends in
    // DMLERR_NOTPROCESSED.
    if (pending->type == XTYP_REQUEST && outcome == Outcome::Done && !has_data)
        pending->outcome = Outcome::Refused;
    if (pending->async)
        complete_async(conv, pending);
    return true;
}

// Reports the end of an asynchronous transaction through XTYP_XACT_COMPLETE. It is reached from
// take_reply with an answer, and from conv_closed's deferred work with an error. The callback's
// data is a lent handle for a request, 1 for the other types and 0 on failure.
void Instance::complete_async(const std::shared_ptr<Conversation>& conv, std::shared_ptr<Pending> pending)
{
    // The record itself is compared as well as its xid, since the number may have gone to a newer
    // transaction after a wrap.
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
    // The value 1 only marks success and is no handle. A lent handle lives just as long as the
    // callback.
    if (data > 1)
        DataTable::the().remove(data);
    if (m_blocked_by_callback)
        return; // held with its answer, and told again when the conversation is enabled
    conv->pending.erase(pending->xid);
    if (pending->item)
        StringTable::the().release(0, pending->item);
}

// Lends the server's data to the XTYP_ADVDATA callback and, if the server asked for it, sends the
// callback's answer back under the same seq.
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
    // An update that carries no data reaches the callback with handle 0.
    HDDEDATA handle = has_data ? lend(data, format, hszItem) : 0;
    HDDEDATA answer = call(XTYP_ADVDATA, format, conv->handle, conv->topic, hszItem, handle, 0, 0);
    if (handle)
        DataTable::the().remove(handle);
    // No acknowledgement goes out yet: handle_conv_frame holds the whole frame, and it is sent
    // when the frame runs again. The frame was well formed, hence true.
    if (m_blocked_by_callback)
        return true;
    if (ackreq && monitored(MF_POSTMSGS))
        report_message(*conv, WM_DDE_ACK, item, format, nullptr, static_cast<uint16_t>(answer & 0xFFFF));
    // The callback may have disconnected the conversation, so the channel is looked at again. Only
    // the low word of the answer travels, which is where flags such as DDE_FACK (0x8000) lie.
    if (ackreq && conv->channel && conv->channel->is_open())
        conv->channel->send(conv_msg(ConvMsg::AdvAck).u32(seq).u16(static_cast<uint16_t>(answer & 0xFFFF)).take());
    return true;
}

// Handle 0 means all conversations of this instance and xid 0 all their asynchronous transactions.
// Synchronous ones are passed over, since transact is still waiting on them and cleans up itself.
// The server is not told; its answer finds no record later and is dropped.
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
    // Only a particular xid that is not found is an error. Abandoning everything succeeds even
    // when nothing was waiting.
    if (!found && xid != 0) {
        set_error(DMLERR_UNFOUND_QUEUE_ID);
        return false;
    }
    return true;
}

} // namespace win16::ddeml
