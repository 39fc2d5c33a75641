// An idle server sleeps: with no text to look for its loop waits for the next message instead of
// polling, paced or not, and a transaction still wakes it.
#include "ServerProcess.h"

#include <fstream>
#include <string>

namespace ferret_test {
namespace {

// How often the server's main thread has gone to sleep so far (its voluntary context switches).
long Sleeps(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Wake-ups of the main thread over two seconds in which no client does anything.
long WakeUpsWhileLeftAlone(pid_t pid)
{
    std::this_thread::sleep_for(300ms); // what the last client's leaving stirred up
    long before = Sleeps(pid);
    std::this_thread::sleep_for(2s);
    return Sleeps(pid) - before;
}

class IdleServer : public ServerProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(IdleServer, WaitsForAMessageWhenThereIsNothingToSearch)
{
    write("D/A.TXT", "a needle");
    std::vector<std::string> args;
    if (*GetParam())
        args.push_back(GetParam());
    ASSERT_NO_FATAL_FAILURE(StartServer(args));
    // A loop that polls wakes about a hundred times in two seconds; one that waits, hardly ever.
    long idle = WakeUpsWhileLeftAlone(m_server->pid());
    ASSERT_GE(idle, 0);
    EXPECT_LT(idle, 20);

    // A search still starts from its transactions and runs to its end...
    RunResult r = Script("Search", "poke Configure 0 0 C:\\D\nadvstart Find\npoke Find NEEDLE\nwait 1 20\n", 40s);
    EXPECT_EQ(AdviseData(r.out), std::vector<std::string>{"C:\\D\\A.TXT"}) << r.out << r.err;
    // ... after which, its texts gone with the pass, the server sleeps again.
    EXPECT_LT(WakeUpsWhileLeftAlone(m_server->pid()), 20);
    EXPECT_EQ(Request("System", "Status"), std::string("Ready", 6));
    EXPECT_EQ(StopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pacing, IdleServer, ::testing::Values("", "/fast"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Paced" : "Fast");
                         });

} // namespace
} // namespace ferret_test
