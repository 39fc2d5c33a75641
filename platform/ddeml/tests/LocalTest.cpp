// A server instance and client instances in this one process (their conversations still run
// through the desktop and real channels), for what only the callbacks can show.
#include "Support.h"

#include "win16/ddeml/Channel.h"
#include "win16/ddeml/Desktop.h"
#include "win16/ddeml/Wire.h"

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <map>
#include <unistd.h>

using namespace ddetest;
using win16::EventLoop;

namespace {

// One callback's arguments, copied while the callback runs. The text behind the string and data
// handles is copied out because a data handle may be freed as soon as the callback returns. A zero
// data handle is recorded as an empty string.
struct Event {
    UINT type;
    HCONV conv;
    std::string hsz1, hsz2, data;
    // Their meaning depends on the type: for XTYP_XACT_COMPLETE data1 is the transaction id, for
    // XTYP_ERROR the error code, and for XTYP_CONNECT a pointer to the context, or 0. That pointer
    // must not be followed later, so the server copies the context separately.
    DWORD data1, data2;
};

// A server of the service "Local", topic "Topic", items "A" (text "alpha") and "Count" (the
// number of XTYP_ADVREQ so far). Every callback checks that it runs inside a pump or inside the
// server's own DdePostAdvise.
class LocalServer {
public:
    // The extra flags are added to APPCMD_FILTERINITS, so a test can pass CBF_ flags that keep
    // some callbacks away from the handler.
    explicit LocalServer(DWORD extra = 0)
        : inst(APPCMD_FILTERINITS | extra)
    {
        service = inst.hsz("Local");
        topic = inst.hsz("Topic");
        item = inst.hsz("A");
        // The handler captures this, so the object must stay where it was built. Tests that need
        // other behaviour copy this handler, install a wrapper and forward what they don't answer
        // themselves.
        inst.handler = [this](UINT type, UINT fmt, HCONV conv, HSZ h1, HSZ h2, HDDEDATA data, DWORD d1,
                              DWORD d2) -> HDDEDATA {
            // The depth is 0 when DdePostAdvise asks for data straight from a test body; post()
            // raises the flag to allow for that case. The failure message prints the type in hex.
            EXPECT_TRUE(EventLoop::current().depth() > 0 || in_post_advise) << std::hex << type;
            events.push_back({type, conv, inst.text(h1), inst.text(h2), data ? data_text(data) : "", d1, d2});
            switch (type) {
            case XTYP_CONNECT: {
                auto* cc = (CONVCONTEXT*)(uintptr_t)d1;
                // One entry is added for each XTYP_CONNECT, refused ones included, so the index is
                // the order of the connection attempts. The struct is copied because the pointer
                // is good only during the callback.
                contexts.push_back(cc ? std::optional(*cc) : std::nullopt);
                // Comparing handles is enough, since equal strings share one handle whatever their
                // case: a client that asks for "topic" is accepted too. A zero answer refuses the
                // conversation.
                return h1 == topic;
            }
            case XTYP_ADVSTART:
                return TRUE;
            case XTYP_REQUEST:
                // Size 6 is the five letters of "alpha" and the terminating zero. Another item
                // gets 0, which the client sees as DMLERR_NOTPROCESSED.
                return h2 == item ? DdeCreateDataHandle(inst.id(), (LPVOID) "alpha", 6, 0, h2, CF_TEXT, 0) : 0;
            case XTYP_ADVREQ: {
                // Counted before the text is made, so the first datum after construction is "datum
                // 1". With its terminator that makes 8 bytes, which the tests compare in full.
                ++advreqs;
                std::string text = "datum " + std::to_string(advreqs);
                return DdeCreateDataHandle(inst.id(), text.data(), (DWORD)text.size() + 1, 0, h2, fmt, 0);
            }
            case XTYP_POKE:
                return DDE_FACK;
            default:
                // Notifications ignore the answer. For a transaction such as XTYP_EXECUTE, 0 means
                // not processed, so a test that wants one served must wrap the handler.
                return 0;
            }
        };
        // Registered last, so that the handler and the topic handle are in place before a client
        // can find the name.
        EXPECT_TRUE(DdeNameService(inst.id(), service, 0, DNS_REGISTER));
    }
    // Use this rather than DdePostAdvise itself: the XTYP_ADVREQ callbacks run inside the call,
    // perhaps with no pump on the stack, and the handler's check would fail without the flag.
    bool post(HSZ on_item)
    {
        in_post_advise = true;
        bool ok = DdePostAdvise(inst.id(), topic, on_item);
        in_post_advise = false;
        return ok;
    }
    // The count covers everything since construction, so later steps of a test compare against
    // running totals, not against what happened since the last check.
    size_t count(UINT type) const
    {
        size_t n = 0;
        for (auto& e : events)
            n += e.type == type;
        return n;
    }

    Local inst;
    HSZ service = 0, topic = 0, item = 0;
    std::vector<Event> events;
    std::vector<std::optional<CONVCONTEXT>> contexts;
    // Unlike the event list, this may be set back to 0 by a test to count the requests of a single
    // post. The data texts then start again from 1.
    int advreqs = 0;
    bool in_post_advise = false;
};

// A client-only instance that logs its callbacks, acknowledges advise data and can run a hook on
// completion. Its synchronous calls pump while they wait, so callbacks may arrive during them.
class LocalClient {
public:
    LocalClient()
        : inst(APPCMD_CLIENTONLY)
    {
        inst.handler = [this](UINT type, UINT, HCONV conv, HSZ h1, HSZ h2, HDDEDATA data, DWORD d1,
                              DWORD d2) -> HDDEDATA {
            // Stricter than the server's check: a client has no call like DdePostAdvise that may
            // call back directly, so a running pump is required without exception.
            EXPECT_GT(EventLoop::current().depth(), 0) << std::hex << type;
            // The event is logged before the hook below runs, so a hook already finds its own
            // completion at the end of the list.
            events.push_back({type, conv, inst.text(h1), inst.text(h2), data ? data_text(data) : "", d1, d2});
            if (type == XTYP_ADVDATA) {
                // Only the handle's value is kept, to test later that DDEML has freed it. The
                // contents to compare are those copied into the event.
                lent.push_back(data);
                return DDE_FACK;
            }
            // For this type dwData1 is the transaction id. The hook runs inside the callback,
            // while that id can still be queried.
            if (on_complete && type == XTYP_XACT_COMPLETE)
                on_complete(conv, d1);
            return 0;
        };
    }
    // Returns 0 on failure, with the reason left for DdeGetLastError. A null context reaches the
    // server as dwData1 of 0.
    HCONV connect(const char* svc, const char* top, CONVCONTEXT* cc = nullptr)
    {
        return DdeConnect(inst.id(), inst.hsz(svc), inst.hsz(top), cc);
    }
    size_t count(UINT type) const
    {
        size_t n = 0;
        for (auto& e : events)
            n += e.type == type;
        return n;
    }
    Local inst;
    std::vector<Event> events;
    std::vector<HDDEDATA> lent;
    std::function<void(HCONV, DWORD)> on_complete;
};

class LocalPair : public ::testing::Test {
protected:
    // As a fixture member it is built before the test body and destroyed after it, so it outlives
    // the server and client instances that the body declares.
    win16::testing::TempPrefix prefix;
};

TEST_F(LocalPair, ConnectCarriesTheContextAndBothSidesHearTheEnd)
{
    LocalServer server;
    LocalClient client;
    CONVCONTEXT cc {};
    cc.cb = sizeof cc;
    cc.iCodePage = CP_WINANSI;
    cc.dwSecurity = 7;
    // The case differs from the registered names on purpose: matching must ignore it, and the
    // query below must still report the server's spelling.
    HCONV with = client.connect("LOCAL", "topic", &cc);
    HCONV without = client.connect("Local", "Topic");
    ASSERT_NE(with, 0u);
    ASSERT_NE(without, 0u);
    // The service exists but the handler refuses the topic. The server is still asked, which is
    // why it has seen three contexts and not two.
    EXPECT_EQ(client.connect("Local", "Elsewhere"), 0u);
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_NO_CONV_ESTABLISHED);

    ASSERT_EQ(server.contexts.size(), 3u);
    ASSERT_TRUE(server.contexts[0]);
    EXPECT_EQ(server.contexts[0]->iCodePage, CP_WINANSI);
    EXPECT_EQ(server.contexts[0]->dwSecurity, 7u);
    EXPECT_FALSE(server.contexts[1]); // none given: dwData1 is 0
    // The confirmation may reach the server after DdeConnect has returned to the client, so it
    // needs a pump. The refused attempt gets none, hence 2.
    ASSERT_TRUE(pump_until([&] { return server.count(XTYP_CONNECT_CONFIRM) == 2; }));

    // CONVINFO of the client's side: 58 bytes, names as the server spelled them.
    CONVINFO info {};
    info.cb = sizeof info;
    EXPECT_EQ(DdeQueryConvInfo(with, QID_SYNC, &info), 58u);
    EXPECT_EQ(client.inst.text(info.hszSvcPartner), "Local");
    EXPECT_EQ(client.inst.text(info.hszTopic), "Topic");
    EXPECT_TRUE(info.wStatus & ST_CLIENT);
    EXPECT_TRUE(info.wStatus & ST_CONNECTED);
    DWORD security = info.ConvCtxt.dwSecurity; // a packed field: read it out first
    EXPECT_EQ(security, 7u);
    EXPECT_EQ(DdeQueryConvInfo(0x7777, QID_SYNC, &info), 0u);

    // The client ends one: the server hears it. The server ends the other: the client hears it,
    // and the client's handle then fails transactions until it lets it go.
    EXPECT_TRUE(DdeDisconnect(with));
    ASSERT_TRUE(pump_until([&] { return server.count(XTYP_DISCONNECT) == 1; }));
    // The loop keeps the last confirmed handle. That is the server's end of the second
    // conversation, as the first was confirmed earlier and has just been ended.
    HCONV server_side = 0;
    for (auto& e : server.events)
        if (e.type == XTYP_CONNECT_CONFIRM)
            server_side = e.conv;
    ASSERT_NE(server_side, 0u);
    EXPECT_TRUE(DdeDisconnect(server_side));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(client.events.back().conv, without);
    EXPECT_EQ(DdeClientTransaction(nullptr, 0, without, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, 1000, nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_NO_CONV_ESTABLISHED);
    // Letting go of a conversation that the partner has ended still succeeds, once. After that the
    // handle is unknown and a second call fails.
    EXPECT_TRUE(DdeDisconnect(without));
    EXPECT_FALSE(DdeDisconnect(without));
}

TEST_F(LocalPair, RequestedDataBelongsToTheRequesterAdviseDataStaysDdemls)
{
    LocalServer server;
    LocalClient client;
    HCONV conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    ASSERT_NE(data, 0u);
    // The condition is never true, so this pumps for the full 100 ms and returns false. It gives
    // DDEML the chance to free the handle if it wrongly thought it owned it.
    EXPECT_TRUE(pump_until([] { return false; }, 100ms) == false); // time passes, nothing frees it
    // The explicit length of 6 makes the terminator part of the comparison; built from the bare
    // literal, the string would stop before it.
    EXPECT_EQ(data_text(data), std::string("alpha\0", 6));
    EXPECT_TRUE(DdeFreeDataHandle(data));

    ASSERT_TRUE(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_ADVSTART, 5000, nullptr));
    EXPECT_TRUE(server.post(server.item));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_ADVDATA) == 1; }));
    ASSERT_EQ(client.lent.size(), 1u);
    // With a null buffer DdeGetData returns the size of the data, so 0 shows that the handle is no
    // longer valid.
    EXPECT_EQ(DdeGetData(client.lent[0], nullptr, 0, 0), 0u); // freed once the callback returned
    EXPECT_EQ(client.events.back().data, std::string("datum 1\0", 8));
    EXPECT_EQ(client.events.back().hsz1, "Topic");
    EXPECT_EQ(client.events.back().hsz2, "A");
}

TEST_F(LocalPair, AnAppOwnedAnswerServesManyRequests)
{
    LocalServer server;
    // HDATA_APPOWNED keeps DDEML from freeing the handle when a callback returns it, so one handle
    // can answer again and again. The server must free it itself at the end.
    HDDEDATA owned = DdeCreateDataHandle(server.inst.id(), (LPVOID) "kept", 5, 0, 0, CF_TEXT, HDATA_APPOWNED);
    HDDEDATA once = 0;
    // A copy of the original handler, taken before it is replaced, so that the wrapper can pass on
    // XTYP_CONNECT and whatever else it doesn't answer.
    auto serve_rest = server.inst.handler;
    server.inst.handler = [&](UINT type, UINT fmt, HCONV conv, HSZ h1, HSZ h2, HDDEDATA data, DWORD d1,
                              DWORD d2) -> HDDEDATA {
        if (type == XTYP_REQUEST && server.inst.text(h2) == "Owned")
            return owned;
        // Made without HDATA_APPOWNED, so returning it gives it away. The value is noted in
        // passing, for the test to look at what became of it.
        if (type == XTYP_REQUEST && server.inst.text(h2) == "Once")
            return once = DdeCreateDataHandle(server.inst.id(), (LPVOID) "gone", 5, 0, 0, CF_TEXT, 0);
        return serve_rest(type, fmt, conv, h1, h2, data, d1, d2);
    };
    LocalClient client;
    HCONV conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    // The second round is the one that counts: it would fail if the first answer had used up the
    // server's handle.
    for (int i = 0; i < 2; ++i) {
        HDDEDATA got = DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("Owned"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
        EXPECT_EQ(data_text(got), std::string("kept\0", 5));
        // The requester frees its own handle here. The check after the loop shows that this leaves
        // the server's handle intact.
        DdeFreeDataHandle(got);
    }
    EXPECT_EQ(data_text(owned), std::string("kept\0", 5)); // still the server's
    HDDEDATA got = DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("Once"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    EXPECT_EQ(data_text(got), std::string("gone\0", 5));
    // Even within one process the client gets a handle of its own, so the fate of the server's
    // handle can be checked apart from it.
    EXPECT_NE(got, once);
    EXPECT_EQ(DdeGetData(once, nullptr, 0, 0), 0u); // passed to DDEML, which freed it
    DdeFreeDataHandle(got);
    EXPECT_TRUE(DdeFreeDataHandle(owned));
}

TEST_F(LocalPair, PostAdviseAsksOncePerLinkFromWithinTheCall)
{
    LocalServer server;
    LocalClient hot, warm;
    HSZ item = hot.inst.hsz("A");
    std::vector<HCONV> hots;
    for (int i = 0; i < 3; ++i) {
        // Connecting again to the same service and topic gives a new conversation, so this one
        // client holds three separate links on the same item.
        hots.push_back(hot.connect("Local", "Topic"));
        ASSERT_TRUE(DdeClientTransaction(nullptr, 0, hots.back(), item, CF_TEXT, XTYP_ADVSTART, 5000, nullptr));
    }
    HCONV warm_conv = warm.connect("Local", "Topic");
    // XTYPF_NODATA makes the link warm: the server need not be asked for its data, so the post
    // below makes 3 requests for 4 links.
    ASSERT_TRUE(DdeClientTransaction(nullptr, 0, warm_conv, warm.inst.hsz("A"), CF_TEXT, XTYP_ADVSTART | XTYPF_NODATA,
                                     5000, nullptr));
    HCONV unlinked = hot.connect("Local", "Topic");
    ASSERT_NE(unlinked, 0u);

    EXPECT_TRUE(server.post(server.item));
    EXPECT_EQ(server.advreqs, 3); // the three hot links, asked before DdePostAdvise returned
    ASSERT_TRUE(pump_until([&] { return hot.count(XTYP_ADVDATA) == 3 && warm.count(XTYP_ADVDATA) == 1; }));
    std::map<HCONV, int> per_conv;
    for (auto& e : hot.events)
        if (e.type == XTYP_ADVDATA)
            ++per_conv[e.conv];
    EXPECT_EQ(per_conv.size(), 3u);
    EXPECT_FALSE(per_conv.count(unlinked));
    EXPECT_EQ(warm.events.back().data, ""); // a warm link hears of the change, without data

    // A stopped link is asked no more; a post on another item asks nobody.
    ASSERT_TRUE(DdeClientTransaction(nullptr, 0, hots[0], item, CF_TEXT, XTYP_ADVSTOP, 5000, nullptr));
    // The next post must find the link gone from the server's side, so wait until the server has
    // handled the stop.
    ASSERT_TRUE(pump_until([&] { return server.count(XTYP_ADVSTOP) == 1; }));
    // Starting from 0, the next post has to ask for hots[1] and hots[2], which makes 2. The post
    // on "Other" must then leave that number as it is.
    server.advreqs = 0;
    EXPECT_TRUE(server.post(server.item));
    EXPECT_EQ(server.advreqs, 2);
    EXPECT_TRUE(server.post(server.inst.hsz("Other")));
    EXPECT_EQ(server.advreqs, 2);
}

TEST_F(LocalPair, AsynchronousTransactionsCompleteInThePump)
{
    LocalServer server;
    LocalClient client;
    HCONV conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    DWORD user_seen = 0;
    // The query works because the transaction still exists while its completion callback runs. The
    // ASSERT leaves only this lambda; if it fails, user_seen stays 0 and the comparison below
    // fails as well.
    client.on_complete = [&](HCONV c, DWORD xid) {
        CONVINFO info {};
        info.cb = sizeof info;
        ASSERT_EQ(DdeQueryConvInfo(c, xid, &info), 58u);
        user_seen = info.hUser;
    };
    DWORD xid = 0;
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, TIMEOUT_ASYNC, &xid), 0u);
    ASSERT_NE(xid, 0u);
    // Given an id instead of QID_SYNC, the value belongs to that one transaction. It is set before
    // any pumping, so the transaction can't have completed yet.
    EXPECT_TRUE(DdeSetUserHandle(conv, xid, 0x1234));
    EXPECT_EQ(client.count(XTYP_XACT_COMPLETE), 0u); // not before the pump runs
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_XACT_COMPLETE) == 1; }));
    // A reference into the event vector, which a further event could reallocate. It may be used
    // only up to the next call that pumps.
    const Event& done = client.events.back();
    EXPECT_EQ(done.data1, xid);
    EXPECT_EQ(done.data, std::string("alpha\0", 6));
    EXPECT_EQ(done.hsz2, "A");
    EXPECT_EQ(user_seen, 0x1234u);

    // A refused one completes with no data and its error on record.
    client.on_complete = nullptr;
    // The handler answers 0 for item "B". The call itself still succeeds, since the refusal
    // becomes known only when the answer is pumped.
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("B"), CF_TEXT, XTYP_REQUEST, TIMEOUT_ASYNC, &xid), 0u);
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_XACT_COMPLETE) == 2; }));
    EXPECT_EQ(client.events.back().data, "");
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_NOTPROCESSED);

    // Abandoned ones never complete; an unknown id is not found; async needs a result pointer.
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, TIMEOUT_ASYNC, &xid), 0u);
    // A zero conversation and a zero id abandon all the asynchronous transactions of this client
    // instance.
    EXPECT_TRUE(DdeAbandonTransaction(client.inst.id(), 0, 0));
    // Pumps for the whole 300 ms, so that an answer to the abandoned request has time to arrive
    // and be dropped.
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(client.count(XTYP_XACT_COMPLETE), 2u);
    EXPECT_FALSE(DdeSetUserHandle(conv, xid, 1));
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_UNFOUND_QUEUE_ID);
    EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, TIMEOUT_ASYNC, nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_INVALIDPARAMETER);
}

TEST_F(LocalPair, FiltersDecideWhatTheCallbackSees)
{
    // Without a registered name a filtering server is not asked; the CBF_ flags refuse for it.
    LocalServer server(CBF_FAIL_POKES | CBF_SKIP_CONNECT_CONFIRMS);
    // It registers no name, so APPCMD_FILTERINITS keeps XTYP_CONNECT from it. It would accept if
    // asked, so a filter that let the call through would also show as a conversation below.
    Local quiet(APPCMD_FILTERINITS, [](UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
        EXPECT_NE(type, (UINT)XTYP_CONNECT);
        return TRUE;
    });
    LocalClient client;
    HCONV conv = client.connect("Quiet", "Topic");
    EXPECT_EQ(conv, 0u);
    conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    // Starts with a value that no expected outcome has, to prove that the failed transaction
    // writes the result too.
    DWORD result = 0xFFFF;
    EXPECT_EQ(DdeClientTransaction((LPVOID) "x", 2, conv, client.inst.hsz("A"), CF_TEXT, XTYP_POKE, 5000, &result), 0u);
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_NOTPROCESSED);
    EXPECT_EQ(result, (DWORD)DDE_FNOTPROCESSED);
    // The client sees an ordinary refusal, yet the handler logged nothing: CBF_FAIL_POKES answers
    // before the callback is reached.
    EXPECT_EQ(server.count(XTYP_POKE), 0u);
    EXPECT_EQ(server.count(XTYP_CONNECT_CONFIRM), 0u);

    // A poke by data handle passes the handle to DDEML.
    HDDEDATA h = DdeCreateDataHandle(client.inst.id(), (LPVOID) "y", 2, 0, 0, CF_TEXT, 0);
    // A size of 0xFFFFFFFF says that the data pointer is really a data handle. The server still
    // refuses pokes here, so the handle is used up even when the transaction fails.
    DdeClientTransaction((LPVOID)(uintptr_t)h, 0xFFFFFFFF, conv, client.inst.hsz("A"), CF_TEXT, XTYP_POKE, 5000, nullptr);
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), 0u);
}

TEST_F(LocalPair, CallbacksMayTransactAndDisconnect)
{
    LocalServer server;
    // A server that ends the conversation from inside the transaction it serves.
    auto serve_request = server.inst.handler;
    // Only XTYP_EXECUTE is taken over. The DDE_FACK returned after the disconnect has no
    // conversation left to travel on, so the client gets a failure instead of that
    // acknowledgement.
    server.inst.handler = [&](UINT type, UINT fmt, HCONV conv, HSZ h1, HSZ h2, HDDEDATA data, DWORD d1,
                              DWORD d2) -> HDDEDATA {
        if (type == XTYP_EXECUTE) {
            EXPECT_TRUE(DdeDisconnect(conv));
            return DDE_FACK;
        }
        return serve_request(type, fmt, conv, h1, h2, data, d1, d2);
    };
    LocalClient client;
    HSZ item = client.inst.hsz("A");
    HCONV links = client.connect("Local", "Topic");
    HCONV side = client.connect("Local", "Topic");
    ASSERT_TRUE(links && side);

    // Advise data handled by a callback that makes a synchronous request on a second
    // conversation, as a client adding found files to a group does.
    std::vector<std::string> nested;
    // The init capture copies the present handler before the assignment replaces it. Capturing
    // client.inst.handler by reference instead would make the wrapper call itself without end.
    client.inst.handler = [&, inner = client.inst.handler](UINT type, UINT fmt, HCONV conv, HSZ h1, HSZ h2,
                                                           HDDEDATA data, DWORD d1, DWORD d2) -> HDDEDATA {
        if (type == XTYP_ADVDATA) {
            // This waits in a nested pump while the outer callback is still running. The outer
            // data handle must survive that, since inner reads it afterwards to log the event.
            HDDEDATA got = DdeClientTransaction(nullptr, 0, side, item, CF_TEXT, XTYP_REQUEST, 5000, nullptr);
            nested.push_back(got ? data_text(got) : "none");
            DdeFreeDataHandle(got);
        }
        return inner(type, fmt, conv, h1, h2, data, d1, d2);
    };
    ASSERT_TRUE(DdeClientTransaction(nullptr, 0, links, item, CF_TEXT, XTYP_ADVSTART, 5000, nullptr));
    // Both posts are made before the client pumps, so the second datum may arrive while the first
    // is being handled. Neither may be lost, hence two nested answers and two logged events.
    server.post(server.item);
    server.post(server.item);
    ASSERT_TRUE(pump_until([&] { return nested.size() == 2; }));
    EXPECT_EQ(nested[0], std::string("alpha\0", 6));
    EXPECT_EQ(client.count(XTYP_ADVDATA), 2u);

    // The server disconnects while the client is waiting for the answer, so the wait must end with
    // DMLERR_SERVER_DIED and not run into its 5 second timeout.
    EXPECT_EQ(DdeClientTransaction((LPVOID) "[x]", 4, side, 0, CF_TEXT, XTYP_EXECUTE, 5000, nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_SERVER_DIED);
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(client.events.back().conv, side);
    // The other conversation is untouched.
    HDDEDATA data = DdeClientTransaction(nullptr, 0, links, item, CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    EXPECT_EQ(data_text(data), std::string("alpha\0", 6));
    DdeFreeDataHandle(data);
}

TEST_F(LocalPair, LosingTheDesktopIsASystemErrorButConversationsCarryOn)
{
    LocalServer server;
    LocalClient client;
    HCONV conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    // The desktop server's process, as the kernel names the peer of its socket.
    int fd = win16::ddeml::try_connect(win16::ddeml::desktop_socket_path());
    ASSERT_GE(fd, 0);
    // SO_PEERCRED gives the process id at the other end of a local socket. The connection is
    // opened only for that and closed before the signal is sent.
    ucred cred {};
    socklen_t len = sizeof cred;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    close(fd);
    // SIGKILL can't be caught, so the desktop server has no chance to say goodbye. The instances
    // must notice the loss from their broken connections.
    ASSERT_EQ(kill(cred.pid, SIGKILL), 0);

    ASSERT_TRUE(pump_until([&] { return server.count(XTYP_ERROR) == 1 && client.count(XTYP_ERROR) == 1; }));
    for (auto& e : client.events) {
        if (e.type == XTYP_ERROR) {
            EXPECT_EQ(e.data1, (DWORD)DMLERR_SYS_ERROR);
        }
    }
    // An open conversation has its own channel between the partners, so a request works with no
    // desktop server running.
    HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    EXPECT_EQ(data_text(data), std::string("alpha\0", 6));
    DdeFreeDataHandle(data);
    // Both join the next desktop server, the server with its name: new connections work again.
    HCONV again = 0;
    // The next desktop server and the re-registered name take time to appear, so the connection is
    // tried again on each check. The assignment keeps the handle of the attempt that succeeds.
    ASSERT_TRUE(pump_until([&] { return (again = client.connect("Local", "Topic")) != 0; }));
    DdeDisconnect(again);
}

TEST_F(LocalPair, HundredConversationsLoseNoDatum)
{
    auto served = serve({"Many", "Topic", "Find=-"});
    LocalClient client;
    HSZ item = client.inst.hsz("Find");
    std::vector<HCONV> convs;
    for (int i = 0; i < 100; ++i) {
        HCONV conv = client.connect("Many", "Topic");
        ASSERT_NE(conv, 0u) << i;
        ASSERT_TRUE(DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART, 5000, nullptr));
        convs.push_back(conv);
    }
    const int kTexts = 20;
    // With 20 texts, n % 100 picks the first 20 conversations, one poke each. Every poke changes
    // the shared item and so must send a datum to all 100 links.
    for (int n = 0; n < kTexts; ++n) {
        std::string text = "file" + std::to_string(n);
        ASSERT_TRUE(DdeClientTransaction(text.data(), (DWORD)text.size() + 1, convs[n % 100], item, CF_TEXT, XTYP_POKE,
                                         5000, nullptr));
    }
    // 20 texts on 100 links make 2000 data. On a timeout the message prints how many did arrive.
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_ADVDATA) == 100u * kTexts; }, 30s))
        << client.count(XTYP_ADVDATA);
    std::map<HCONV, std::vector<std::string>> got;
    for (auto& e : client.events)
        if (e.type == XTYP_ADVDATA)
            got[e.conv].push_back(e.data);
    ASSERT_EQ(got.size(), 100u);
    // The total alone could hide a loss on one link made up by a duplicate on another. Here each
    // conversation must have the 20 texts, from "file0" to "file19", in the order they were poked.
    for (auto& [conv, texts] : got) {
        ASSERT_EQ(texts.size(), (size_t)kTexts);
        for (int n = 0; n < kTexts; ++n)
            EXPECT_EQ(texts[n], "file" + std::to_string(n) + '\0');
    }
    for (HCONV conv : convs)
        DdeDisconnect(conv);
}

TEST_F(LocalPair, AMalformedFrameEndsThatConversationOnly)
{
    using namespace win16::ddeml;
    LocalServer server;
    LocalClient good;
    HCONV conv = good.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);

    // A peer that speaks the desktop's protocol by hand, then sends rubbish on its conversation.
    int fd = try_connect(desktop_socket_path());
    ASSERT_GE(fd, 0);
    auto desk = Channel::create(fd);
    int conv_fd = -1;
    // An Offer frame comes with a file descriptor, the raw end of the new conversation, which
    // take_fd() hands over. The callback is set before start() so that no frame is missed.
    desk->on_frame = [&](const char* p, size_t) {
        if (static_cast<DeskMsg>(static_cast<uint8_t>(p[0])) == DeskMsg::Offer)
            conv_fd = desk->take_fd();
        return true;
    };
    desk->start();
    // The greeting goes first: the peer gives its process id and presents itself as client-only
    // before it asks for a connection.
    desk->send(Writer(static_cast<uint8_t>(DeskMsg::Hello)).u32(getpid()).u32(kHelloClientOnly).take());
    char ctx[16] = {};
    // The frame is built field by field, so the order and widths here have to follow the wire
    // layout. If that layout changes, this must change with it, or no Offer will come.
    desk->send(Writer(static_cast<uint8_t>(DeskMsg::Connect)).u32(1).u8(0).str("Local").str("Topic").u8(0).raw(ctx, 16).u32(0x7777).u8(0).take());
    // The second confirmation is this peer's, the first being that of the well-behaved client
    // connected above.
    ASSERT_TRUE(pump_until([&] { return conv_fd >= 0 && server.count(XTYP_CONNECT_CONFIRM) == 2; }));
    // The server's acceptance comes first on the channel.
    uint32_t length = 0;
    // Read straight from the descriptor: a frame begins with a 4-byte length in host order that
    // doesn't count itself, and the first byte after it is the message type.
    ASSERT_EQ(read(conv_fd, &length, 4), 4);
    std::string accept(length, '\0');
    ASSERT_EQ(read(conv_fd, accept.data(), length), (ssize_t)length);
    EXPECT_EQ(static_cast<ConvMsg>(accept[0]), ConvMsg::Accept);

    // A transaction frame whose item length runs past the frame.
    std::string bad = Writer(static_cast<uint8_t>(ConvMsg::Xact)).u32(1).u16(XTYP_REQUEST).u16(CF_TEXT).u32(1000).take();
    // The frame claims an item of 1000 bytes, but ends right after that number.
    ASSERT_EQ(write(conv_fd, bad.data(), bad.size()), (ssize_t)bad.size());
    ASSERT_TRUE(pump_until([&] { return server.count(XTYP_DISCONNECT) == 1; }));
    // The frame is rejected while it is being decoded, so the handler never sees a request with a
    // made-up item.
    EXPECT_EQ(server.count(XTYP_REQUEST), 0u);
    char byte;
    EXPECT_EQ(read(conv_fd, &byte, 1), 0); // the server closed its end
    // The descriptor was taken out of the channel, so closing it is up to the test.
    close(conv_fd);

    // The other conversation, and the server, carry on.
    HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, good.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    EXPECT_EQ(data_text(data), std::string("alpha\0", 6));
    DdeFreeDataHandle(data);
}

// The server's handle of the conversation the client just made.
HCONV server_end(const LocalServer& server)
{
    // The last confirmation wins, so call this before another client connects. It returns 0 until
    // the confirmation has been pumped, which is why callers wait for a nonzero result.
    HCONV conv = 0;
    for (auto& e : server.events)
        if (e.type == XTYP_CONNECT_CONFIRM)
            conv = e.conv;
    return conv;
}

// The texts of the pokes in the order the handler saw them, each cut at its first zero byte. It
// lists deliveries, so a poke that was blocked and delivered again appears twice.
std::vector<std::string> poked(const LocalServer& server)
{
    std::vector<std::string> texts;
    for (auto& e : server.events)
        if (e.type == XTYP_POKE)
            texts.push_back(e.data.substr(0, e.data.find('\0')));
    return texts;
}

// Returns 0 when the query fails as well, so a zero status doesn't prove that the conversation
// exists.
UINT status_of(HCONV conv)
{
    CONVINFO info {};
    info.cb = sizeof info;
    return DdeQueryConvInfo(conv, QID_SYNC, &info) ? info.wStatus : 0;
}

TEST_F(LocalPair, EnableCallbackHoldsTransactionsUntilLetThrough)
{
    LocalServer server;
    // Lets the handler block a single time. Without it the redelivered "four" would be blocked
    // again and the conversation would never move on.
    bool block_four = true;
    auto serve = server.inst.handler;
    server.inst.handler = [&](UINT type, UINT fmt, HCONV conv, HSZ h1, HSZ h2, HDDEDATA data, DWORD d1,
                              DWORD d2) -> HDDEDATA {
        // The inner handler runs first, so the poke is logged even when the answer is then
        // replaced by CBR_BLOCK.
        HDDEDATA answer = serve(type, fmt, conv, h1, h2, data, d1, d2);
        if (type == XTYP_POKE && data_text(data) == std::string("four\0", 5) && block_four) {
            block_four = false;
            return CBR_BLOCK;
        }
        return answer;
    };
    LocalClient client;
    HCONV conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    ASSERT_TRUE(pump_until([&] { return server_end(server) != 0; }));
    HCONV theirs = server_end(server);
    // Asynchronous, so that several pokes can queue up behind a blocked conversation. A
    // synchronous one would hold up the test until it timed out.
    auto poke = [&](const char* text) {
        DWORD xid = 0;
        EXPECT_NE(DdeClientTransaction((LPVOID)text, (DWORD)std::strlen(text) + 1, conv, client.inst.hsz("A"), CF_TEXT,
                                       XTYP_POKE, TIMEOUT_ASYNC, &xid),
                  0u);
    };
    auto quiet_for = [](std::chrono::milliseconds time) { pump_until([] { return false; }, time); };

    // Disabled: the pokes wait, in order, and the client hears nothing back.
    ASSERT_TRUE(DdeEnableCallback(server.inst.id(), theirs, EC_DISABLE));
    EXPECT_TRUE(status_of(theirs) & ST_BLOCKED);
    for (const char* text : {"one", "two", "three"})
        poke(text);
    quiet_for(300ms);
    EXPECT_TRUE(poked(server).empty());
    // A zero conversation asks about all conversations of the instance.
    EXPECT_TRUE(DdeEnableCallback(server.inst.id(), 0, EC_QUERYWAITING));
    EXPECT_EQ(client.count(XTYP_XACT_COMPLETE), 0u);

    // One let through, then blocked again; then all the rest.
    ASSERT_TRUE(DdeEnableCallback(server.inst.id(), theirs, EC_ENABLEONE));
    ASSERT_TRUE(pump_until([&] { return poked(server).size() == 1; }));
    quiet_for(200ms);
    EXPECT_EQ(poked(server), (std::vector<std::string>{"one"}));
    EXPECT_TRUE(status_of(theirs) & ST_BLOCKED);
    ASSERT_TRUE(DdeEnableCallback(server.inst.id(), 0, EC_ENABLEALL));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_XACT_COMPLETE) == 3; }));
    EXPECT_EQ(poked(server), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_FALSE(DdeEnableCallback(server.inst.id(), 0, EC_QUERYWAITING));
    EXPECT_FALSE(status_of(theirs) & ST_BLOCKED);

    // CBR_BLOCK: that poke and the ones after it wait; enabled, it comes again first.
    poke("four");
    poke("five");
    // The fourth delivery is the blocked "four". Pumping on for 300 ms then shows that "five"
    // doesn't overtake it.
    ASSERT_TRUE(pump_until([&] { return poked(server).size() == 4; }));
    quiet_for(300ms);
    EXPECT_EQ(poked(server).back(), "four");
    EXPECT_EQ(poked(server).size(), 4u);
    // Still the three from before: a blocked poke isn't answered, so the client's "four" stays
    // open although the handler has already seen it once.
    EXPECT_EQ(client.count(XTYP_XACT_COMPLETE), 3u);
    EXPECT_TRUE(status_of(theirs) & ST_BLOCKED);
    EXPECT_TRUE(DdeEnableCallback(server.inst.id(), theirs, EC_QUERYWAITING));
    ASSERT_TRUE(DdeEnableCallback(server.inst.id(), theirs, EC_ENABLEALL));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_XACT_COMPLETE) == 5; }));
    EXPECT_EQ(poked(server), (std::vector<std::string>{"one", "two", "three", "four", "four", "five"}));

    // A client may hold back its advise data the same way.
    ASSERT_TRUE(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_ADVSTART, 5000, nullptr));
    // Here the client's instance id goes with the client's handle. A handle from the other side is
    // rejected, as the last check of this test shows.
    ASSERT_TRUE(DdeEnableCallback(client.inst.id(), conv, EC_DISABLE));
    EXPECT_TRUE(server.post(server.item));
    quiet_for(300ms);
    EXPECT_EQ(client.count(XTYP_ADVDATA), 0u);
    ASSERT_TRUE(DdeEnableCallback(client.inst.id(), conv, EC_ENABLEALL));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_ADVDATA) == 1; }));

    EXPECT_FALSE(DdeEnableCallback(server.inst.id(), theirs, 0x77));
    EXPECT_EQ(DdeGetLastError(server.inst.id()), (UINT)DMLERR_INVALIDPARAMETER);
    EXPECT_FALSE(DdeEnableCallback(server.inst.id(), conv, EC_DISABLE)); // the client's handle, not the server's
    EXPECT_EQ(DdeGetLastError(server.inst.id()), (UINT)DMLERR_INVALIDPARAMETER);
}

TEST_F(LocalPair, ConvInfoNamesThePartnerAndTheTransactionUnderWay)
{
    LocalServer server;
    LocalClient client;
    HCONV conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    ASSERT_TRUE(pump_until([&] { return server_end(server) != 0; }));
    HCONV theirs = server_end(server);
    CONVINFO info {};
    info.cb = sizeof info;
    ASSERT_TRUE(DdeQueryConvInfo(conv, QID_SYNC, &info));
    HCONV partner = info.hConvPartner; // packed fields: read them out first
    UINT state = info.wConvst;
    EXPECT_EQ(partner, theirs);
    EXPECT_EQ(state, (UINT)XST_CONNECTED);
    ASSERT_TRUE(DdeQueryConvInfo(theirs, QID_SYNC, &info));
    partner = info.hConvPartner;
    UINT status = info.wStatus;
    EXPECT_EQ(partner, conv); // known to the server from the start
    EXPECT_FALSE(status & ST_CLIENT);

    // Seen from inside the server's callback, the client's request is on its way.
    UINT during = 0;
    auto serve = server.inst.handler;
    server.inst.handler = [&](UINT type, UINT fmt, HCONV c, HSZ h1, HSZ h2, HDDEDATA data, DWORD d1,
                              DWORD d2) -> HDDEDATA {
        if (type == XTYP_REQUEST || type == XTYP_POKE) {
            CONVINFO now {};
            now.cb = sizeof now;
            // The server's callback can look at the client's handle because both instances live in
            // this process. The client is in the middle of its synchronous call at this point.
            DdeQueryConvInfo(conv, QID_SYNC, &now);
            during = now.wConvst;
        }
        return serve(type, fmt, c, h1, h2, data, d1, d2);
    };
    HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    ASSERT_NE(data, 0u);
    DdeFreeDataHandle(data);
    EXPECT_EQ(during, (UINT)XST_REQSENT);
    ASSERT_NE(DdeClientTransaction((LPVOID) "x", 2, conv, client.inst.hsz("A"), CF_TEXT, XTYP_POKE, 5000, nullptr), 0u);
    EXPECT_EQ(during, (UINT)XST_POKESENT);

    // An asynchronous one: sent, then answered while its completion runs.
    UINT answered = 0;
    client.on_complete = [&](HCONV c, DWORD xid) {
        CONVINFO now {};
        now.cb = sizeof now;
        DdeQueryConvInfo(c, xid, &now);
        answered = now.wConvst;
    };
    DWORD xid = 0;
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, TIMEOUT_ASYNC, &xid), 0u);
    // The id selects the asynchronous transaction, where QID_SYNC would describe the conversation.
    // Nothing has pumped since it was sent, so it can't have been answered yet.
    ASSERT_TRUE(DdeQueryConvInfo(conv, xid, &info));
    state = info.wConvst;
    EXPECT_EQ(state, (UINT)XST_REQSENT);
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_XACT_COMPLETE) == 1; }));
    EXPECT_EQ(answered, (UINT)XST_DATARCVD);

    // Ended by the server: the client's handle says so until it is let go.
    EXPECT_TRUE(DdeDisconnect(theirs));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_DISCONNECT) == 1; }));
    // The handle stays valid for queries after the partner has ended the conversation.
    // DdeDisconnect or DdeReconnect is what retires it.
    ASSERT_TRUE(DdeQueryConvInfo(conv, QID_SYNC, &info));
    status = info.wStatus;
    state = info.wConvst;
    EXPECT_TRUE(status & ST_TERMINATED);
    EXPECT_FALSE(status & ST_CONNECTED);
    EXPECT_EQ(state, (UINT)XST_NULL);
}

TEST_F(LocalPair, ReconnectMendsALostConversationAndItsAdviseLoop)
{
    // Held by pointer so that the server can be destroyed halfway through while the client lives
    // on.
    auto server = std::make_unique<LocalServer>();
    LocalClient client;
    HCONV conv = client.connect("Local", "Topic");
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(DdeReconnect(conv), conv); // nothing to mend
    // Set on the conversation itself. The value must turn up again on the new handle after the
    // reconnect.
    DdeSetUserHandle(conv, QID_SYNC, 0xBEEF);
    ASSERT_TRUE(DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_ADVSTART, 5000, nullptr));
    ASSERT_TRUE(pump_until([&] { return server_end(*server) != 0; }));
    EXPECT_TRUE(DdeDisconnect(server_end(*server)));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_DISCONNECT) == 1; }));

    HCONV again = DdeReconnect(conv);
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, conv);
    // Running totals: one connect from the client's own call and one from the reconnect, and
    // likewise for the advise start below.
    EXPECT_EQ(server->count(XTYP_CONNECT), 2u);
    EXPECT_EQ(server->count(XTYP_ADVSTART), 2u); // the advise loop started again
    CONVINFO info {};
    info.cb = sizeof info;
    EXPECT_EQ(DdeQueryConvInfo(conv, QID_SYNC, &info), 0u); // the old handle is gone
    ASSERT_TRUE(DdeQueryConvInfo(again, QID_SYNC, &info));
    DWORD user = info.hUser; // packed fields: read them out first
    UINT status = info.wStatus;
    EXPECT_EQ(user, 0xBEEFu);
    EXPECT_TRUE(status & ST_ADVISE);
    EXPECT_TRUE(server->post(server->item));
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_ADVDATA) == 1; }));
    EXPECT_EQ(client.events.back().conv, again);

    // With the server gone for good there is nothing to reconnect to.
    server.reset();
    // The first disconnect was the one mended above, so the end of the server makes it 2.
    ASSERT_TRUE(pump_until([&] { return client.count(XTYP_DISCONNECT) == 2; }));
    EXPECT_EQ(DdeReconnect(again), 0u);
    EXPECT_EQ(DdeGetLastError(client.inst.id()), (UINT)DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_EQ(DdeReconnect(0x7777), 0u);
}

TEST_F(LocalPair, ARefusedChannelGoesOnToTheNextServer)
{
    LocalServer first; // refuses every topic but "Topic"
    int confirmed = 0;
    // The lambda refers to the variable it is initialising. That works because it is called only
    // later, once second has been constructed.
    Local second(APPCMD_FILTERINITS, [&](UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
        if (type == XTYP_CONNECT_CONFIRM)
            ++confirmed;
        if (type == XTYP_REQUEST)
            return DdeCreateDataHandle(second.id(), (LPVOID) "second", 7, 0, 0, CF_TEXT, 0);
        // Accepts whatever topic it is asked for, so "Other" can succeed here after the first
        // server has refused it.
        return type == XTYP_CONNECT ? TRUE : 0;
    });
    // Both instances now offer the service "Local". The first registered earlier and so is asked
    // first.
    ASSERT_TRUE(DdeNameService(second.id(), second.hsz("Local"), 0, DNS_REGISTER));
    LocalClient client;
    HCONV conv = client.connect("Local", "Other");
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(first.count(XTYP_CONNECT), 1u); // asked first, and said no
    EXPECT_EQ(first.count(XTYP_CONNECT_CONFIRM), 0u);
    HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, client.inst.hsz("A"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    EXPECT_EQ(data_text(data), std::string("second\0", 7));
    DdeFreeDataHandle(data);
    CONVINFO info {};
    info.cb = sizeof info;
    ASSERT_TRUE(DdeQueryConvInfo(conv, QID_SYNC, &info));
    EXPECT_EQ(client.inst.text(info.hszTopic), "Other");
    // No extra pump is needed: the confirmation comes before the request on this conversation, and
    // that request has already been answered.
    EXPECT_EQ(confirmed, 1);
}

} // namespace
