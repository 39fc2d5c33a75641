// Peers that stop: a client that no longer reads what its server sends it, and a server that no
// longer answers the connections put to it. Neither may hold up the programs that still work.
#include "Support.h"

#include "win16/ddeml/ConnectWait.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace ddetest;

namespace {

class SlowPeers : public ::testing::Test {
protected:
    win16::testing::TempPrefix prefix;
};

// A server in this process: every post gives each advise link one long name, as a search server
// delivers its found files; "Status" answers a request.
struct Feeder {
    Local inst{APPCMD_FILTERINITS};
    HSZ service = 0, topic = 0, find = 0;
    std::string name = "C:\\" + std::string(200, 'N') + ".TXT";
    int advstarts = 0, disconnects = 0, errors = 0;
    HCONV linked = 0; // the conversation of the advise link
    Feeder()
    {
        service = inst.hsz("Feeder");
        topic = inst.hsz("Search");
        find = inst.hsz("Find");
        inst.handler = [this](UINT type, UINT fmt, HCONV conv, HSZ h1, HSZ h2, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
            switch (type) {
            case XTYP_CONNECT:
                return DdeCmpStringHandles(h1, topic) == 0;
            case XTYP_ADVSTART:
                ++advstarts;
                linked = conv;
                return TRUE;
            case XTYP_ADVREQ:
                return DdeCreateDataHandle(inst.id(), (LPVOID)name.c_str(), (DWORD)name.size() + 1, 0, h2, fmt, 0);
            case XTYP_REQUEST:
                return DdeCreateDataHandle(inst.id(), (LPVOID) "Ready", 6, 0, h2, fmt, 0);
            case XTYP_DISCONNECT:
                disconnects += conv == linked;
                return 0;
            case XTYP_ERROR:
                ++errors;
                return 0;
            default:
                return 0;
            }
        };
        EXPECT_NE(DdeNameService(inst.id(), service, 0, DNS_REGISTER), (HDDEDATA)0);
    }
    // One search step's worth of names, then one turn of the loop.
    void step()
    {
        for (int i = 0; i < 64; ++i)
            DdePostAdvise(inst.id(), topic, find);
        win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
    }
};

TEST_F(SlowPeers, AClientThatStopsReadingIsDisconnectedAndTheOthersAreAnsweredMeanwhile)
{
    Feeder feeder;
    Child stopped(win16::testing::program("dde"), {"advise", "Feeder", "Search", "Find"});
    ASSERT_TRUE(pump_until([&] { return feeder.advstarts == 1; }, 20s)) << stopped.err();
    stopped.kill(SIGSTOP);

    // While its backlog builds and when it is cut off, another client asks again and again; each
    // request is answered within its own time-out.
    int answered = 0, failed = 0;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (feeder.disconnects == 0 && std::chrono::steady_clock::now() < deadline) {
        Child asker(win16::testing::program("dde"), {"request", "--timeout", "3000", "Feeder", "Search", "Status"});
        while (!has_ended(asker.pid()) && std::chrono::steady_clock::now() < deadline)
            feeder.step();
        RunResult r = asker.wait(1s);
        (r.exit_code == 0 && r.out == "Ready" ? answered : failed)++;
    }
    for (int i = 0; i < 100 && feeder.disconnects == 0; ++i)
        feeder.step();
    EXPECT_EQ(feeder.disconnects, 1);
    EXPECT_EQ(feeder.errors, 0); // not a failure of the system
    EXPECT_EQ(failed, 0);
    EXPECT_GE(answered, 1);
    stopped.kill(SIGKILL);
}

// A client that reads, only slower than its server posts (its output goes through a pipe read in
// spurts), gets every datum, in order, though far more is posted meanwhile than DDEML holds for a
// client: the posts wait for it. The server here posts as fast as it can, heeding nothing.
TEST_F(SlowPeers, AClientThatReadsSlowlyGetsEveryDatumInOrder)
{
    Feeder feeder;
    const int kData = 400000; // of some 220 bytes each: more than 64 MB
    int served = 0;
    feeder.inst.handler = [&, plain = feeder.inst.handler](UINT type, UINT fmt, HCONV conv, HSZ h1, HSZ h2,
                                                            HDDEDATA data, DWORD d1, DWORD d2) -> HDDEDATA {
        if (type != XTYP_ADVREQ)
            return plain(type, fmt, conv, h1, h2, data, d1, d2);
        char text[16];
        std::snprintf(text, sizeof text, "%07d", served++);
        std::string datum = text + std::string(200, 'N');
        return DdeCreateDataHandle(feeder.inst.id(), (LPVOID)datum.c_str(), (DWORD)datum.size() + 1, 0, h2, fmt, 0);
    };
    // dd takes whole blocks (iflag=fullblock), so nothing is read ahead and lost between spurts.
    std::string script = "'" + win16::testing::program("dde").string() + "' advise --count " + std::to_string(kData) +
                         " Feeder Search Find | { dd bs=64k count=16 iflag=fullblock 2>/dev/null; sleep 3; "
                         "dd bs=64k count=16 iflag=fullblock 2>/dev/null; sleep 3; cat; } | "
                         "awk '{ if (substr($0, 1, 7) + 0 != NR - 1) bad++ } END { print NR, bad + 0 }'";
    Child reader("/bin/sh", {"-c", script});
    ASSERT_TRUE(pump_until([&] { return feeder.advstarts == 1; }, 20s)) << reader.err();
    int posted = 0;
    auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!has_ended(reader.pid()) && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000 && posted < kData; ++i, ++posted)
            DdePostAdvise(feeder.inst.id(), feeder.topic, feeder.find);
        win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
    }
    RunResult r = reader.wait(5s);
    EXPECT_EQ(r.out, std::to_string(kData) + " 0\n") << r.err; // all of them, none out of place: never cut off
    EXPECT_EQ(served, kData);
    EXPECT_EQ(feeder.errors, 0);
}

// A server that is stopped never answers the desktop's question: a client's connect gives up when
// its own time-out has passed, not after the desktop's fixed 5 s for each server it asks. Told
// apart by the order of events, not by the clock: a connect that began first and waits longer is
// still waiting when the short one has given up.
TEST_F(SlowPeers, AConnectToAStoppedServerWaitsNoLongerThanTheCallersTimeOut)
{
    auto live = serve({"Live", "Topic", "Item=x"});
    auto stopped = serve({"Stopped", "Topic", "Item=x"});
    stopped->kill(SIGSTOP);
    Child monitor(win16::testing::program("dde"), {"monitor", "--type", "WM_DDE_INITIATE", "--service", "Stopped"});
    ASSERT_TRUE(pump_until([&] {
        monitor.wait_for_output("\n", 50ms);
        return monitor.err().find("watching") != std::string::npos;
    })) << monitor.err();
    // Under way (the desktop has its question) before the connect that is looked at starts.
    auto patient = [&] {
        auto c = std::make_unique<Child>(win16::testing::program("dde"),
                                         std::vector<std::string>{"request", "--timeout", "30000", "Stopped", "Topic", "Item"});
        std::string pid = std::to_string(c->pid());
        EXPECT_TRUE(pump_until([&] {
            monitor.wait_for_output("\n", 50ms);
            return monitor.out().find(pid) != std::string::npos;
        }, 20s)) << monitor.out();
        return c;
    };
    auto still_waiting = [](Child& c) {
        bool waiting = !has_ended(c.pid());
        c.kill(SIGKILL);
        c.wait(10s);
        return waiting;
    };

    struct Row {
        const char* how;
        std::function<void(Local&)> say_one_second;
    };
    const Row rows[] = {
        {"said beforehand", [](Local& client) { EXPECT_TRUE(win16::ddeml::set_connect_wait(client.id(), 1000)); }},
        {"the last transaction's time-out",
         [](Local& client) {
             HSZ live_name = client.hsz("Live");
             HCONV conv = DdeConnect(client.id(), live_name, client.hsz("Topic"), nullptr);
             ASSERT_NE(conv, (HCONV)0);
             HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, client.hsz("Item"), CF_TEXT, XTYP_REQUEST, 1000,
                                                  nullptr);
             EXPECT_NE(data, (HDDEDATA)0);
             DdeFreeDataHandle(data);
             DdeDisconnect(conv);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        Local client(APPCMD_CLIENTONLY);
        row.say_one_second(client);
        auto first = patient();
        HCONV conv = DdeConnect(client.id(), client.hsz("Stopped"), client.hsz("Topic"), nullptr);
        EXPECT_EQ(conv, (HCONV)0);
        EXPECT_EQ(DdeGetLastError(client.id()), (UINT)DMLERR_NO_CONV_ESTABLISHED);
        EXPECT_TRUE(still_waiting(*first)) << "the connect waited as long as the desktop waits for a server";
    }

    // `dde --timeout` bounds its connect as well.
    auto first = patient();
    RunResult r = dde({"request", "--timeout", "1000", "Stopped", "Topic", "Item"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("DMLERR_NO_CONV_ESTABLISHED"), std::string::npos) << r.err;
    EXPECT_TRUE(still_waiting(*first)) << "dde --timeout 1000 waited as long as the desktop waits for a server";
    monitor.kill(SIGINT);
    monitor.wait(10s);

    // Woken, the server is found again.
    stopped->kill(SIGCONT);
    EXPECT_EQ(dde({"request", "Stopped", "Topic", "Item"}).out, "x");
}

} // namespace
