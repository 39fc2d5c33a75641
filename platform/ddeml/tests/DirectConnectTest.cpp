// A client's later connections by a name go straight to the server that took the first one: what
// the server's callback sees is the same, and whenever the server refuses, stops answering or
// the name moves to another server, the desktop decides as it did for the first connection.
#include "Support.h"

#include "win16/ddeml/ConnectWait.h"
#include "win16/ddeml/Desktop.h"

#include <csignal>
#include <set>

using namespace ddetest;

namespace {

class DirectConnect : public ::testing::Test {
protected:
    win16::testing::TempPrefix prefix;
};

// A server of the service `name` taking the topics in `topics`; its requests answer `tag`.
struct Server {
    Local inst{APPCMD_FILTERINITS};
    std::string tag;
    std::set<std::string> topics;
    std::vector<std::string> connects; // "service topic security" of every XTYP_CONNECT
    int confirms = 0, disconnects = 0;
    Server(const std::string& name, std::string answer, std::set<std::string> taken, bool reg = true)
        : tag(std::move(answer))
        , topics(std::move(taken))
    {
        inst.handler = [this](UINT type, UINT fmt, HCONV, HSZ h1, HSZ h2, HDDEDATA, DWORD d1, DWORD) -> HDDEDATA {
            switch (type) {
            case XTYP_CONNECT: {
                auto* cc = (CONVCONTEXT*)(uintptr_t)d1;
                connects.push_back(inst.text(h2) + " " + inst.text(h1) + " " +
                                   (cc ? std::to_string(cc->dwSecurity) : "-"));
                return topics.count(inst.text(h1)) != 0;
            }
            case XTYP_CONNECT_CONFIRM:
                ++confirms;
                return 0;
            case XTYP_DISCONNECT:
                ++disconnects;
                return 0;
            case XTYP_REQUEST:
                return DdeCreateDataHandle(inst.id(), (LPVOID)tag.c_str(), (DWORD)tag.size() + 1, 0, h2, fmt, 0);
            default:
                return 0;
            }
        };
        if (reg)
            registered(name, true);
    }
    void registered(const std::string& name, bool on)
    {
        EXPECT_TRUE(DdeNameService(inst.id(), inst.hsz(name), 0, on ? DNS_REGISTER : DNS_UNREGISTER));
    }
};

std::string request(Local& client, HCONV conv)
{
    HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, client.hsz("Item"), CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    std::string text = data ? data_text(data) : "(none)";
    DdeFreeDataHandle(data);
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// Wakes a stopped process however the test ends.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { EXPECT_EQ(kill(pid, SIGSTOP), 0); }
    ~Stopped() { kill(pid, SIGCONT); }
};

TEST_F(DirectConnect, ALaterConnectionByTheNameNeedsNoDesktopAndTheServerSeesItAsBefore)
{
    Server server("Direct", "direct", {"Topic"});
    Local client(APPCMD_CLIENTONLY);
    HCONV first = DdeConnect(client.id(), client.hsz("Direct"), client.hsz("Topic"), nullptr);
    ASSERT_NE(first, (HCONV)0);
    DdeDisconnect(first);

    pid_t desktop = win16::ddeml::desktop_server_pid();
    ASSERT_GT(desktop, 0);
    ASSERT_TRUE(win16::ddeml::set_connect_wait(client.id(), 1000));
    {
        Stopped hold(desktop);
        CONVCONTEXT cc {};
        cc.cb = sizeof cc;
        cc.iCodePage = CP_WINANSI;
        cc.dwSecurity = 9;
        HCONV conv = DdeConnect(client.id(), client.hsz("DIRECT"), client.hsz("Topic"), &cc);
        ASSERT_NE(conv, (HCONV)0);
        EXPECT_EQ(request(client, conv), "direct");
        CONVINFO info {};
        info.cb = sizeof info;
        ASSERT_TRUE(DdeQueryConvInfo(conv, QID_SYNC, &info));
        EXPECT_EQ(client.text(info.hszSvcPartner), "Direct"); // as the server spells it
        EXPECT_EQ(client.text(info.hszTopic), "Topic");
        // A topic the server refuses: the desktop would be asked next, and it cannot answer.
        ASSERT_TRUE(win16::ddeml::set_connect_wait(client.id(), 1000)); // the request said 5 s
        EXPECT_EQ(DdeConnect(client.id(), client.hsz("Direct"), client.hsz("Other"), nullptr), (HCONV)0);
        EXPECT_EQ(DdeGetLastError(client.id()), (UINT)DMLERR_NO_CONV_ESTABLISHED);
        EXPECT_TRUE(DdeDisconnect(conv));
        ASSERT_TRUE(pump_until([&] { return server.disconnects == 2; }));
    }
    const std::vector<std::string> expected{"Direct Topic -", "Direct Topic 9", "Direct Other -"};
    EXPECT_EQ(server.connects, expected);
    EXPECT_EQ(server.confirms, 2);
}

TEST_F(DirectConnect, ARefusalGoesOnToTheNextServerAndNoServerIsAskedTwice)
{
    Server first("Shared", "first", {"Topic"});
    Server second("Shared", "second", {"Topic", "Other"});
    Local client(APPCMD_CLIENTONLY);
    HCONV conv = DdeConnect(client.id(), client.hsz("Shared"), client.hsz("Topic"), nullptr);
    ASSERT_NE(conv, (HCONV)0);
    EXPECT_EQ(request(client, conv), "first");

    HCONV other = DdeConnect(client.id(), client.hsz("Shared"), client.hsz("Other"), nullptr);
    ASSERT_NE(other, (HCONV)0);
    EXPECT_EQ(request(client, other), "second");
    EXPECT_EQ(first.connects, (std::vector<std::string>{"Shared Topic -", "Shared Other -"}));
    EXPECT_EQ(second.connects, (std::vector<std::string>{"Shared Other -"}));

    // The first server is still the one asked first.
    HCONV again = DdeConnect(client.id(), client.hsz("Shared"), client.hsz("Topic"), nullptr);
    ASSERT_NE(again, (HCONV)0);
    EXPECT_EQ(request(client, again), "first");
    EXPECT_EQ(second.connects.size(), 1u);
}

// The desktop asks the servers of a name in the order they joined it: the client follows when a
// server that joined earlier takes the name, and when it lets it go again.
TEST_F(DirectConnect, TheClientFollowsTheNameWhenItIsRegisteredOrDroppedElsewhere)
{
    Server early("Moving", "early", {"Topic"}, false);
    Server late("Moving", "late", {"Topic"});
    Local client(APPCMD_CLIENTONLY);
    int announcements = 0;
    client.handler = [&](UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
        announcements += type == XTYP_REGISTER || type == XTYP_UNREGISTER;
        return 0;
    };
    auto connect_and_ask = [&] {
        HCONV conv = DdeConnect(client.id(), client.hsz("Moving"), client.hsz("Topic"), nullptr);
        std::string answer = conv ? request(client, conv) : "(no conversation)";
        DdeDisconnect(conv);
        return answer;
    };
    EXPECT_EQ(connect_and_ask(), "late");
    EXPECT_EQ(connect_and_ask(), "late");

    early.registered("Moving", true);
    ASSERT_TRUE(pump_until([&] { return announcements == 1; }));
    EXPECT_EQ(connect_and_ask(), "early");
    EXPECT_EQ(connect_and_ask(), "early");

    early.registered("Moving", false);
    ASSERT_TRUE(pump_until([&] { return announcements == 2; }));
    EXPECT_EQ(connect_and_ask(), "late");
    EXPECT_EQ(early.connects.size(), 2u);
    EXPECT_EQ(late.connects.size(), 3u);
}

// A server that stopped after taking a connection is passed over within the caller's time-out,
// and is not waited for a second time on the way to the next server.
TEST_F(DirectConnect, AServerStoppedSinceTheLastConnectionIsPassedOver)
{
    auto stops = serve({"Pair", "Topic", "Item=stops"});
    auto stays = serve({"Pair", "Topic", "Item=stays"});
    Local client(APPCMD_CLIENTONLY);
    HCONV conv = DdeConnect(client.id(), client.hsz("Pair"), client.hsz("Topic"), nullptr);
    ASSERT_NE(conv, (HCONV)0);
    EXPECT_EQ(request(client, conv), "stops");
    DdeDisconnect(conv);

    ASSERT_TRUE(win16::ddeml::set_connect_wait(client.id(), 2000));
    {
        Stopped hold(stops->pid());
        HCONV next = DdeConnect(client.id(), client.hsz("Pair"), client.hsz("Topic"), nullptr);
        ASSERT_NE(next, (HCONV)0) << DdeGetLastError(client.id());
        EXPECT_EQ(request(client, next), "stays");
        DdeDisconnect(next);
    }
    HCONV woken = DdeConnect(client.id(), client.hsz("Pair"), client.hsz("Topic"), nullptr);
    ASSERT_NE(woken, (HCONV)0);
    EXPECT_EQ(request(client, woken), "stops");
}

} // namespace
