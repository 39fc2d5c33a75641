// Conversations of an instance: made, ended from either side, their frames, and the callbacks
// DdeEnableCallback holds back.
#include "Instance.h"
#include "InstanceMessages.h"

#include "StringTable.h"

#include <cstring>

namespace win16::ddeml {

namespace {

// Each link holds one reference to its item. Clearing the list along with the release makes a
// second call harmless.
void drop_links(Conversation& conv)
{
    for (auto& link : conv.links)
        StringTable::the().release(0, link.item);
    conv.links.clear();
}

// Marking a record done with an error is what ends the wait in transact, which holds its own
// pointer to the record after the map is cleared. Records already done keep the answer they have.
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

// Builds either end of a conversation around a connected descriptor and enters it in the registry.
// Handle 0 asks for a new handle; a caller that promised one beforehand passes it in. The partner
// may be 0 while still unknown, as for an offered channel, and take_accept then fills it in along
// with self.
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
    // The conversation owns the channel and the channel owns these callbacks, so a strong pointer
    // to the conversation would form a cycle and neither would ever be freed.
    std::weak_ptr<Instance> weak_self = weak_from_this();
    std::weak_ptr<Conversation> weak_conv = conv;
    conv->channel->on_frame = [weak_self, weak_conv](const char* p, size_t n) {
        auto self = weak_self.lock();
        auto c = weak_conv.lock();
        // With either side gone the frame is swallowed as good; false would report it as
        // malformed.
        return self && c ? self->conv_frame(c, p, n) : true;
    };
    conv->channel->on_close = [weak_self, weak_conv] {
        auto self = weak_self.lock();
        auto c = weak_conv.lock();
        if (self && c)
            self->conv_closed(c);
    };
    // Registered before the channel starts, so that frames and closes find the handle in the
    // registry.
    registry.conversations[conv->handle] = conv;
    conv->channel->start();
    return conv;
}

// Takes the conversation out of the registry and gives back the string references it holds. Others
// may still hold the object itself, so it is left empty rather than dangling.
void Instance::forget(const std::shared_ptr<Conversation>& conv)
{
    auto& registry = Registry::the();
    // The erase doubles as a guard: only the call that really removes the handle goes on, so
    // nothing is released twice when both ends finish together.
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
    // A conversation made as part of a list is also taken out of it, so the list does not keep a
    // dead handle.
    if (conv->list) {
        auto it = registry.lists.find(conv->list);
        if (it != registry.lists.end())
            std::erase(it->second, conv->handle);
    }
}

// Runs when the channel closes without this side having asked for it. The state changes at once,
// so that waiters wake and new transactions fail, while the application's callbacks are deferred
// to the pump. A conversation ended by disconnect does not come through here, because that clears
// on_close first.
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
        // Synchronous waiters need no more than this to leave their loop in transact. Asynchronous
        // ones are collected for the callback, and stay in conv->pending because complete_async
        // looks them up there.
        pending->done = true;
        pending->error = DMLERR_SERVER_DIED;
        if (pending->async)
            async.push_back(pending);
    }
    // The callbacks run in the pump, never inside the call that noticed the end.
    std::weak_ptr<Instance> weak = weak_from_this();
    // The instance is held weakly, so queued work does not prolong its life; the conversation is
    // held strongly, so it is still there when the work runs.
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
        // Checked again because the XTYP_DISCONNECT callback may itself have disconnected the
        // handle, and forget has then released the links.
        if (conv->client && Registry::the().conversations.count(conv->handle)) {
            // Kept for DdeReconnect, which starts them again.
            for (auto& link : conv->lost_links)
                StringTable::the().release(0, link.item);
            // The item references move along with the links, so they are not released here;
            // drop_links below then finds an empty list for a client and releases only a server's
            // links.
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

// Ends the conversation from this side, without an XTYP_DISCONNECT callback here. It also serves
// for a client handle whose partner has already gone and for offers never accepted; the conditions
// below keep those from being reported as ended.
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
    // Set only after the reports above, which depend on the old value.
    conv->terminated = true;
    if (conv->channel) {
        // Cleared before the close, so that this side's own close does not come back through
        // conv_closed.
        conv->channel->on_close = nullptr;
        conv->channel->close();
    }
    forget(conv);
}

// Entry point for frames from the channel: runs each one or queues it while callbacks are held
// back. False means a malformed or misplaced frame.
bool Instance::conv_frame(const std::shared_ptr<Conversation>& conv, const char* payload, size_t size)
{
    if (!m_alive || conv->terminated)
        return true;
    bool holdable = holds(*conv, payload, size);
    // Frames also queue behind those already held, which keeps their order. If two are held and
    // EC_ENABLEALL has just cleared blocked, a third arriving before the deferred release must
    // still run third. Frames that cannot be held pass by, so a synchronous transact gets its
    // reply even with callbacks disabled.
    if (holdable && (conv->blocked || !conv->held.empty())) {
        conv->held.emplace_back(payload, size);
        return true;
    }
    return handle_conv_frame(conv, payload, size, holdable);
}

// Runs one frame, either fresh from conv_frame or out of the queue from release_held. The member
// m_blocked_by_callback carries the callback's CBR_BLOCK back to here, so it is cleared before the
// frame and again after it.
bool Instance::handle_conv_frame(const std::shared_ptr<Conversation>& conv, const char* payload, size_t size,
                                 bool holdable)
{
    m_blocked_by_callback = false;
    Reader in(payload + 1, size - 1);
    auto kind = static_cast<ConvMsg>(static_cast<uint8_t>(payload[0]));
    bool good = false;
    // What is accepted depends on the state and the role: an offered conversation takes nothing
    // but Accept, a server end takes transactions and advise acknowledgements, and a client end
    // takes replies and advise data. Anything else makes the frame bad.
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
            // EC_ENABLEONE lets a single transaction through. With three frames held, the first
            // runs, blocked is set here, and the other two stay queued.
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
    // Five bytes are the kind byte and the four-byte xid that is read below.
    if (kind != ConvMsg::Reply || size < 5)
        return false;
    // The answer of an asynchronous transaction comes to the callback; a synchronous one does not.
    uint32_t xid;
    // Copied because the xid starts one byte into the payload and need not be aligned.
    std::memcpy(&xid, payload + 1, 4);
    auto it = conv.pending.find(xid);
    // A reply with an unknown xid is not held; it goes on to take_reply, which drops it.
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
        // Tested afresh for each frame, since the one just run may have blocked the conversation
        // again or ended it.
        while (!conv->blocked && !conv->terminated && !conv->held.empty()) {
            // Taken off the queue before it runs: if the callback blocks, handle_conv_frame puts a
            // copy back at the front.
            std::string frame = std::move(conv->held.front());
            conv->held.pop_front();
            if (!self->handle_conv_frame(conv, frame.data(), frame.size(), true) && conv->channel) {
                conv->channel->close();
                break;
            }
        }
    });
}

// Handle 0 applies the command to all conversations of this instance except those still on offer.
// For EC_QUERYWAITING the result tells whether any of them holds frames; for the other commands
// true means success.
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
    // Only a named handle that is not found is an error; handle 0 with no conversations succeeds.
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
            // Drops what is left of an earlier EC_ENABLEONE, so it cannot carry over into the
            // disabled state.
            conv->block_next = false;
            break;
        default:
            conv->blocked = false;
            // For EC_ENABLEONE the conversation stays open until one holdable frame has run,
            // whether that frame is already waiting or arrives later.
            conv->block_next = command == EC_ENABLEONE;
            if (!conv->held.empty())
                release_held(conv);
            break;
        }
    }
    return command == EC_QUERYWAITING ? waiting : true;
}

} // namespace win16::ddeml
