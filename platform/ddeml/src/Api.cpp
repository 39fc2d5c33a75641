// The DDEML calls: argument checks and the error word, then the instance does the work.
#include "DataTable.h"
#include "Instance.h"
#include "win16/ddeml/AdviseFlow.h"
#include "win16/ddeml/ConnectWait.h"
#include "win16/ddeml/MonitorLoss.h"
#include "StringTable.h"

#include <algorithm>
#include <cstring>

using namespace win16::ddeml;

namespace {

// Most calls start here. An instance that is registered but no longer alive() is treated like an
// unknown id, so callers test one pointer. The returned shared_ptr also keeps the object in being
// while the call works on it.
std::shared_ptr<Instance> instance_of(DWORD id)
{
    auto instance = Registry::the().instance(id);
    return instance && instance->alive() ? instance : nullptr;
}

// Accepts a null conversation, so a caller can look up a handle and pass the result on unchecked.
// A non-null instance coming back proves that conv was non-null too, which is why callers
// dereference conv after testing only the instance.
std::shared_ptr<Instance> instance_of_conv(const std::shared_ptr<Conversation>& conv)
{
    return conv ? instance_of(conv->instance) : nullptr;
}

// Drops (release) or adds (keep) one of the instance's references to a string handle; a handle
// the string table refuses is the instance's DMLERR_INVALIDPARAMETER.
BOOL count_string_handle(DWORD idInst, HSZ hsz, bool (StringTable::*change)(DWORD, HSZ))
{
    auto instance = instance_of(idInst);
    if (!instance)
        return FALSE;
    // `change` is StringTable::release or StringTable::keep, called through the member pointer.
    // Both report a refused handle by returning false, so one body serves the two calls.
    if (!(StringTable::the().*change)(idInst, hsz)) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        return FALSE;
    }
    return TRUE;
}

// The transaction state of a conversation (CONVINFO.wConvst) while `type` is on its way, and
// once its answer is in.
UINT sent_state(UINT type)
{
    // Expects the bare transaction type. Pending keeps the link flags in a field of their own, so
    // an advise start with flags still matches XTYP_ADVSTART here. Any type without a case, such
    // as an advise stop, falls to the unadvise state.
    switch (type) {
    case XTYP_REQUEST:
        return XST_REQSENT;
    case XTYP_POKE:
        return XST_POKESENT;
    case XTYP_EXECUTE:
        return XST_EXECSENT;
    case XTYP_ADVSTART:
        return XST_ADVSENT;
    default:
        return XST_UNADVSENT;
    }
}

// Must stay in step with sent_state: DdeQueryConvInfo picks between the two by the pending entry's
// `done`, so a type added to one needs its counterpart in the other.
UINT answered_state(UINT type)
{
    switch (type) {
    case XTYP_REQUEST:
        return XST_DATARCVD;
    case XTYP_POKE:
        return XST_POKEACKRCVD;
    case XTYP_EXECUTE:
        return XST_EXECACKRCVD;
    case XTYP_ADVSTART:
        return XST_ADVACKRCVD;
    default:
        return XST_UNADVACKRCVD;
    }
}

} // namespace

extern "C" {

UINT WINAPI DdeInitialize(LPDWORD pidInst, PFNCALLBACK pfnCallback, DWORD afCmd, DWORD ulRes)
{
    // With no instance to hold an error word yet, failures in this call are the return value
    // itself and are not left for DdeGetLastError.
    if (!pidInst || ulRes != 0)
        return DMLERR_INVALIDPARAMETER;
    // A non-zero id asks to change a running instance: its callback and flags are replaced and the
    // id stays as it is. Zero asks for a new instance. A caller must therefore clear the variable
    // before its first call, or leftover contents are taken for an id and refused.
    if (*pidInst != 0) {
        auto instance = instance_of(*pidInst);
        if (!instance)
            return DMLERR_INVALIDPARAMETER;
        instance->reconfigure(pfnCallback, afCmd);
        return DMLERR_NO_ERROR;
    }
    return Instance::create(pfnCallback, afCmd, *pidInst);
}

BOOL WINAPI DdeUninitialize(DWORD idInst)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return FALSE;
    // The local shared_ptr holds the instance until this returns, even if the registry's own
    // reference goes during the teardown.
    instance->uninitialize();
    return TRUE;
}

// ---- String handles ----------------------------------------------------------------------------

HSZ WINAPI DdeCreateStringHandle(DWORD idInst, LPCSTR psz, int iCodePage)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return 0;
    // A code page of 0 is accepted as well as CP_WINANSI; DdeQueryString applies the same rule.
    if (!psz || (iCodePage != CP_WINANSI && iCodePage != 0)) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    HSZ hsz = StringTable::the().add(idInst, psz);
    // Only a handle that was really added is reported to monitors; a refused string leaves an
    // error and returns 0.
    if (!hsz)
        instance->set_error(DMLERR_INVALIDPARAMETER);
    else
        instance->report_hsz(MH_CREATE, hsz);
    return hsz;
}

BOOL WINAPI DdeFreeStringHandle(DWORD idInst, HSZ hsz)
{
    // The report goes out before the reference is dropped, so the handle has not yet lost this
    // reference when MH_DELETE is reported.
    if (auto instance = instance_of(idInst))
        instance->report_hsz(MH_DELETE, hsz);
    return count_string_handle(idInst, hsz, &StringTable::release);
}

BOOL WINAPI DdeKeepStringHandle(DWORD idInst, HSZ hsz)
{
    // The order is the reverse of DdeFreeStringHandle: the reference is added first, and MH_KEEP
    // is reported only if that worked.
    BOOL kept = count_string_handle(idInst, hsz, &StringTable::keep);
    if (auto instance = instance_of(idInst); kept && instance)
        instance->report_hsz(MH_KEEP, hsz);
    return kept;
}

DWORD WINAPI DdeQueryString(DWORD idInst, HSZ hsz, LPSTR psz, DWORD cchMax, int iCodePage)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return 0;
    const std::string* text = StringTable::the().text(hsz);
    if (!text || (iCodePage != CP_WINANSI && iCodePage != 0)) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        // A failed query still leaves the caller an empty string, provided there is room for the
        // terminator, so code that ignores the result does not read old buffer contents.
        if (psz && cchMax)
            psz[0] = '\0';
        return 0;
    }
    // A null buffer asks for the length alone, without the terminator, so a caller needs that many
    // bytes plus one.
    if (!psz)
        return static_cast<DWORD>(text->size());
    // Must come before the subtraction below: cchMax is unsigned, and 0 - 1 would become
    // 0xFFFFFFFF and let the whole text be copied into a buffer with no room.
    if (cchMax == 0)
        return 0;
    // One byte is kept back for the terminator, and the result does not count it. For "System"
    // with cchMax 4, n is 3: the buffer gets "Sys" and a zero byte, and 3 is returned.
    DWORD n = std::min<DWORD>(cchMax - 1, static_cast<DWORD>(text->size()));
    std::memcpy(psz, text->data(), n);
    psz[n] = '\0';
    return n;
}

int WINAPI DdeCmpStringHandles(HSZ hsz1, HSZ hsz2)
{
    if (hsz1 == hsz2)
        return 0;
    const std::string* a = StringTable::the().text(hsz1);
    const std::string* b = StringTable::the().text(hsz2);
    // Without both texts there is nothing to compare, so the handle values decide. They differ at
    // this point, so the answer is -1 or 1 and keeps a consistent order.
    if (!a || !b)
        return hsz1 < hsz2 ? -1 : 1;
    // Case is folded on both sides, so two different handles can still compare as 0.
    // std::string::compare promises only a sign, hence the reduction to -1, 0 or 1 below.
    int order = fold_case(*a).compare(fold_case(*b));
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// ---- Data handles ------------------------------------------------------------------------------

HDDEDATA WINAPI DdeCreateDataHandle(DWORD idInst, LPVOID pSrc, DWORD cb, DWORD cbOff, HSZ hszItem, UINT wFmt,
                                    UINT afCmd)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return 0;
    // HDATA_APPOWNED is the only flag accepted. When both the size and the flags are wrong, the
    // size decides the error: DMLERR_MEMORY_ERROR.
    if (cb > DataTable::kMaxSize || (afCmd & ~HDATA_APPOWNED)) {
        instance->set_error(cb > DataTable::kMaxSize ? DMLERR_MEMORY_ERROR : DMLERR_INVALIDPARAMETER);
        return 0;
    }
    DataObject object;
    object.instance = idInst;
    object.format = wFmt;
    object.item = hszItem;
    object.app_owned = afCmd & HDATA_APPOWNED;
    // Here cbOff is an offset into the source, not into the new object, unlike in DdeAddData. With
    // no source the object is cb zero bytes and cbOff plays no part, which leaves room for the
    // program to fill later.
    if (pSrc)
        object.bytes.assign(static_cast<const char*>(pSrc) + cbOff, cb);
    else
        object.bytes.assign(cb, '\0');
    return DataTable::the().add(std::move(object));
}

HDDEDATA WINAPI DdeAddData(HDDEDATA hData, LPVOID pSrc, DWORD cb, DWORD cbOff)
{
    DataObject* object = DataTable::the().find(hData);
    if (!object)
        return 0;
    auto instance = instance_of(object->instance);
    // Added in 64 bits so that the sum cannot wrap. With cbOff 0xFFFFFFF0 and cb 0x20, a 32-bit
    // sum would be 0x10 and pass the size test, and the copy would then land far outside the
    // buffer.
    uint64_t end = static_cast<uint64_t>(cbOff) + cb;
    // An object on loan to a callback is read-only for the program. The owner may already be gone,
    // in which case the call still fails but there is no error word to set.
    if (object->lent || !pSrc || end > DataTable::kMaxSize) {
        if (instance)
            instance->set_error(end > DataTable::kMaxSize ? DMLERR_MEMORY_ERROR : DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // The object only grows here; writing inside it keeps its size. A gap is filled with zeros: 4
    // bytes held, cbOff 10 and cb 2 give 12 bytes, of which 4 to 9 are zero.
    if (end > object->bytes.size())
        object->bytes.resize(static_cast<size_t>(end), '\0');
    std::memcpy(object->bytes.data() + cbOff, pSrc, cb);
    return hData;
}

DWORD WINAPI DdeGetData(HDDEDATA hData, LPVOID pDst, DWORD cbMax, DWORD cbOff)
{
    DataObject* object = DataTable::the().find(hData);
    if (!object)
        return 0;
    DWORD size = static_cast<DWORD>(object->bytes.size());
    // A null destination asks for the full size; cbOff is neither checked nor subtracted.
    if (!pDst)
        return size;
    // Keeps `size - cbOff` below from wrapping. An offset equal to the size is allowed and copies
    // nothing, without an error.
    if (cbOff > size) {
        if (auto instance = instance_of(object->instance))
            instance->set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // For a size of 10, cbOff 8 and cbMax 5, the two bytes that remain are copied and 2 is
    // returned.
    DWORD n = std::min(cbMax, size - cbOff);
    std::memcpy(pDst, object->bytes.data() + cbOff, n);
    return n;
}

// Hands out the object's own buffer, not a copy. The pointer lasts only until the object is freed
// or a DdeAddData that enlarges it moves the buffer.
LPBYTE WINAPI DdeAccessData(HDDEDATA hData, LPDWORD pcbDataSize)
{
    DataObject* object = DataTable::the().find(hData);
    if (!object)
        return nullptr;
    if (pcbDataSize)
        *pcbDataSize = static_cast<DWORD>(object->bytes.size());
    // std::string keeps a zero byte past the end, so a text without one still ends.
    return reinterpret_cast<LPBYTE>(object->bytes.data());
}

// Accesses are not counted, so there is nothing to undo; the result only says whether the handle
// still exists.
BOOL WINAPI DdeUnaccessData(HDDEDATA hData) { return DataTable::the().find(hData) ? TRUE : FALSE; }

BOOL WINAPI DdeFreeDataHandle(HDDEDATA hData)
{
    DataObject* object = DataTable::the().find(hData);
    if (!object)
        return FALSE;
    if (object->lent) {
        // DDEML frees what it lent to a callback, after the callback.
        if (auto instance = instance_of(object->instance))
            instance->set_error(DMLERR_INVALIDPARAMETER);
        return FALSE;
    }
    DataTable::the().remove(hData);
    return TRUE;
}

// ---- Errors ------------------------------------------------------------------------------------

UINT WINAPI DdeGetLastError(DWORD idInst)
{
    auto instance = instance_of(idInst);
    // A dead or unknown instance has no error word, so this fixed code stands for it. It also
    // explains why the other calls return 0 or FALSE in that case without recording anything.
    return instance ? instance->take_error() : DMLERR_DLL_NOT_INITIALIZED;
}

// ---- Names and conversations -------------------------------------------------------------------

HDDEDATA WINAPI DdeNameService(DWORD idInst, HSZ hsz1, HSZ hszRes, UINT afCmd)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return 0;
    if (hszRes != 0) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    return instance->name_service(hsz1, afCmd);
}

HCONV WINAPI DdeConnect(DWORD idInst, HSZ hszService, HSZ hszTopic, CONVCONTEXT FAR* pCC)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return 0;
    // The last argument separates this call from DdeConnectList, which passes true. More than one
    // conversation may still come back, and the program gets a single handle, so the first is kept
    // and the others are disconnected rather than left open with no one holding them.
    auto convs = instance->connect(hszService, hszTopic, pCC, false);
    if (convs.empty())
        return 0;
    for (size_t i = 1; i < convs.size(); ++i)
        if (auto extra = Registry::the().conversation(convs[i]))
            instance->disconnect(extra);
    return convs.front();
}

HCONVLIST WINAPI DdeConnectList(DWORD idInst, HSZ hszService, HSZ hszTopic, HCONVLIST hConvList,
                                CONVCONTEXT FAR* pCC)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return 0;
    auto& registry = Registry::the();
    // An existing list is extended, so its handle must be known; 0 asks for a new list. This is
    // checked before connecting, so a bad handle opens no conversations.
    if (hConvList && !registry.lists.count(hConvList)) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    auto convs = instance->connect(hszService, hszTopic, pCC, true);
    HCONVLIST list = hConvList ? hConvList : registry.new_handle();
    // For a new handle this creates an empty entry, which the check after the loop removes again
    // if nothing joined.
    auto& members = registry.lists[list];
    for (HCONV handle : convs) {
        auto conv = registry.conversation(handle);
        if (!conv)
            continue;
        // A pair the list already holds (same server, service and topic) is not kept twice.
        bool duplicate = false;
        // Terminated members do not count, so a server that went away can be joined again through
        // the same list. The dead handle stays in the list beside the new one.
        for (HCONV held : members)
            if (auto other = registry.conversation(held); other && !other->terminated &&
                other->partner_instance == conv->partner_instance && other->service == conv->service &&
                other->topic == conv->topic)
                duplicate = true;
        if (duplicate) {
            instance->disconnect(conv);
            continue;
        }
        conv->list = list;
        members.push_back(handle);
    }
    // Tests the whole list, not just this call's gains: extending a list that already has members
    // returns its handle even if no new server answered.
    if (members.empty()) {
        registry.lists.erase(list);
        instance->set_error(DMLERR_NO_CONV_ESTABLISHED);
        return 0;
    }
    return list;
}

HCONV WINAPI DdeQueryNextServer(HCONVLIST hConvList, HCONV hConvPrev)
{
    auto& registry = Registry::the();
    auto it = registry.lists.find(hConvList);
    if (it == registry.lists.end())
        return 0;
    const auto& members = it->second;
    auto at = members.begin();
    // A zero hConvPrev starts the walk. With members 5 and 9, passing 0 gives 5, 5 gives 9, and 9
    // gives 0. A handle that is not in the list also gives 0, so the end and a wrong handle look
    // alike.
    if (hConvPrev) {
        at = std::find(members.begin(), members.end(), hConvPrev);
        if (at == members.end())
            return 0;
        ++at;
    }
    return at == members.end() ? 0 : *at;
}

BOOL WINAPI DdeDisconnectList(HCONVLIST hConvList)
{
    auto& registry = Registry::the();
    auto it = registry.lists.find(hConvList);
    if (it == registry.lists.end())
        return FALSE;
    // The members are copied and the entry erased before anything is disconnected, so the loop
    // does not depend on the registry's list while disconnect runs. Each conversation's `list` is
    // cleared first for the same reason: it must not name a list that is gone.
    std::vector<HCONV> members = it->second;
    registry.lists.erase(it);
    for (HCONV handle : members) {
        auto conv = registry.conversation(handle);
        // Members whose conversation or instance has already gone are passed over, and the call
        // still succeeds.
        if (auto instance = instance_of_conv(conv)) {
            conv->list = 0;
            instance->disconnect(conv);
        }
    }
    return TRUE;
}

HCONV WINAPI DdeReconnect(HCONV hConv)
{
    auto conv = Registry::the().conversation(hConv);
    auto instance = instance_of_conv(conv);
    if (!instance)
        return 0;
    auto fresh = instance->reconnect(conv);
    return fresh ? fresh->handle : 0;
}

BOOL WINAPI DdeEnableCallback(DWORD idInst, HCONV hConv, UINT wCmd)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return FALSE;
    // Zero skips the ownership check and is passed on as it is. Any other handle must belong to
    // idInst, so one instance cannot switch the callbacks of another's conversation.
    if (hConv) {
        auto conv = Registry::the().conversation(hConv);
        if (!conv || conv->instance != idInst) {
            instance->set_error(DMLERR_INVALIDPARAMETER);
            return FALSE;
        }
    }
    return instance->enable_callback(hConv, wCmd) ? TRUE : FALSE;
}

BOOL WINAPI DdeDisconnect(HCONV hConv)
{
    auto conv = Registry::the().conversation(hConv);
    auto instance = instance_of_conv(conv);
    if (!instance)
        return FALSE;
    instance->disconnect(conv);
    return TRUE;
}

// ---- Transactions ------------------------------------------------------------------------------

HDDEDATA WINAPI DdeClientTransaction(LPVOID pData, DWORD cbData, HCONV hConv, HSZ hszItem, UINT wFmt, UINT wType,
                                     DWORD dwTimeout, LPDWORD pdwResult)
{
    // Kept optional so that "no data" and "data of length zero" stay distinct when they reach
    // transact.
    std::optional<std::string> data;
    if (cbData == 0xFFFFFFFFu) {
        // A data handle, which passes to DDEML (unless the program owns it).
        auto handle = static_cast<HDDEDATA>(reinterpret_cast<uintptr_t>(pData));
        DataObject* object = DataTable::the().find(handle);
        if (object) {
            // The bytes are copied before the handle is removed, since removal ends the object.
            // This happens ahead of the conversation checks below, so a handle that passes to
            // DDEML is used up even when the call then fails. A lent handle is left for its lender
            // to free.
            data = object->bytes;
            if (!object->app_owned && !object->lent)
                DataTable::the().remove(handle);
        } else if (handle) {
            if (auto instance = instance_of_conv(Registry::the().conversation(hConv)))
                instance->set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
    } else if (pData) {
        data.emplace(static_cast<const char*>(pData), cbData);
    }
    auto conv = Registry::the().conversation(hConv);
    auto instance = instance_of_conv(conv);
    if (!instance)
        return 0;
    // Only the client end may start a transaction; the server end of the same conversation has a
    // handle too and is turned away here.
    if (!conv->client) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    // The program's own measure of how long it waits for a peer: its next connect waits no longer.
    if (dwTimeout != TIMEOUT_ASYNC)
        instance->set_connect_wait(dwTimeout);
    return instance->transact(conv, data, hszItem, wFmt, wType, dwTimeout, pdwResult);
}

BOOL WINAPI DdePostAdvise(DWORD idInst, HSZ hszTopic, HSZ hszItem)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return FALSE;
    if (!hszTopic || !hszItem) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        return FALSE;
    }
    return instance->post_advise(hszTopic, hszItem);
}

BOOL WINAPI DdeAbandonTransaction(DWORD idInst, HCONV hConv, DWORD idTransaction)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return FALSE;
    // As in DdeEnableCallback, zero goes through unchecked and any other handle must belong to
    // idInst.
    if (hConv) {
        auto conv = Registry::the().conversation(hConv);
        if (!conv || conv->instance != idInst) {
            instance->set_error(DMLERR_INVALIDPARAMETER);
            return FALSE;
        }
    }
    return instance->abandon(hConv, idTransaction);
}

BOOL WINAPI DdeSetUserHandle(HCONV hConv, DWORD id, DWORD hUser)
{
    auto conv = Registry::the().conversation(hConv);
    auto instance = instance_of_conv(conv);
    if (!instance)
        return FALSE;
    // QID_SYNC stores the value on the conversation itself; any other id stores it on one pending
    // asynchronous transaction. DdeQueryConvInfo reads the two back by the same rule.
    if (id == QID_SYNC) {
        conv->user = hUser;
        return TRUE;
    }
    auto it = conv->pending.find(id);
    if (it == conv->pending.end() || !it->second->async) {
        instance->set_error(DMLERR_UNFOUND_QUEUE_ID);
        return FALSE;
    }
    it->second->user = hUser;
    return TRUE;
}

UINT WINAPI DdeQueryConvInfo(HCONV hConv, DWORD idTransaction, CONVINFO FAR* pConvInfo)
{
    auto conv = Registry::the().conversation(hConv);
    auto instance = instance_of_conv(conv);
    if (!instance)
        return 0;
    // cb is the caller's statement of its buffer size and is read before anything is written; it
    // must at least cover the cb field itself.
    if (!pConvInfo || pConvInfo->cb < sizeof(DWORD)) {
        instance->set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    CONVINFO info {};
    info.cb = sizeof(CONVINFO);
    info.hUser = conv->user;
    info.hConvPartner = conv->partner_conv; // the handle in the partner's program
    info.hszSvcPartner = conv->service;
    // With no separately recorded requested service, the service itself is reported.
    info.hszServiceReq = conv->service_req ? conv->service_req : conv->service;
    info.hszTopic = conv->topic;
    UINT status = ST_ISLOCAL;
    if (!conv->terminated)
        status |= ST_CONNECTED;
    else
        status |= ST_TERMINATED;
    if (conv->client)
        status |= ST_CLIENT;
    if (!conv->links.empty())
        status |= ST_ADVISE;
    if (conv->list)
        status |= ST_INLIST;
    if (conv->self)
        status |= ST_ISSELF;
    if (conv->blocked)
        status |= ST_BLOCKED;
    if (conv->block_next)
        status |= ST_BLOCKNEXT;
    info.wStatus = status;
    // The base state, in order of precedence: terminated, then still being offered, then
    // connected. The steps below may replace it with a transaction's state.
    info.wConvst = conv->terminated ? XST_NULL : conv->offered ? XST_INCOMPLETE : XST_CONNECTED;
    // A synchronous transaction in progress (seen from a callback during its wait).
    for (const auto& [xid, pending] : conv->pending)
        if (!pending->async && !conv->terminated)
            info.wConvst = pending->done ? answered_state(pending->type) : sent_state(pending->type);
    info.wLastError = conv->last_error;
    info.hConvList = conv->list;
    info.ConvCtxt = conv->context;
    // An id replaces the conversation's user value and state with the transaction's own and adds
    // its item, format and type. A synchronous transaction's id is refused, as in
    // DdeSetUserHandle.
    if (idTransaction != QID_SYNC) {
        auto it = conv->pending.find(idTransaction);
        if (it == conv->pending.end() || !it->second->async) {
            instance->set_error(DMLERR_UNFOUND_QUEUE_ID);
            return 0;
        }
        const Pending& pending = *it->second;
        info.hUser = pending.user;
        info.hszItem = pending.item;
        info.wFmt = pending.format;
        info.wType = pending.type | pending.link_flags;
        info.wConvst = pending.done ? answered_state(pending.type) : sent_state(pending.type);
    }
    // Copies no more than the caller has room for. A cb of 8 gets the first 8 bytes; a cb above
    // the structure's size gets the whole structure. cb is rewritten after the copy because the
    // copy has just put the full size there.
    UINT size = static_cast<UINT>(std::min<DWORD>(pConvInfo->cb, sizeof(CONVINFO)));
    std::memcpy(pConvInfo, &info, size);
    pConvInfo->cb = size;
    return size;
}

} // extern "C"

// ---- Extensions of this platform ---------------------------------------------------------------

namespace win16::ddeml {

bool set_connect_wait(DWORD idInst, DWORD milliseconds)
{
    auto instance = instance_of(idInst);
    if (!instance)
        return false;
    instance->set_connect_wait(milliseconds);
    return true;
}

bool advise_held_back(DWORD idInst)
{
    auto instance = instance_of(idInst);
    // False covers an unknown instance too, so it does not prove that the instance exists.
    return instance && instance->advise_held_back();
}

DWORD monitor_events_lost(DWORD idInst)
{
    auto instance = instance_of(idInst);
    // Zero is returned for an unknown instance and for one that is not a monitor, as well as for a
    // monitor that has lost nothing.
    return instance && instance->is_monitor() ? instance->events_lost() : 0;
}

} // namespace win16::ddeml
