// Peers that stop: a client that no longer reads what its server sends it, and a server that no
// longer answers the connections put to it. Neither may hold up the programs that still work.
#include "Support.h"

#include <csignal>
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
        (r.exit_code == 0 && r.out == std::string("Ready", 6) ? answered : failed)++;
    }
    for (int i = 0; i < 100 && feeder.disconnects == 0; ++i)
        feeder.step();
    EXPECT_EQ(feeder.disconnects, 1);
    EXPECT_EQ(feeder.errors, 0); // not a failure of the system
    EXPECT_EQ(failed, 0);
    EXPECT_GE(answered, 1);
    stopped.kill(SIGKILL);
}

} // namespace
