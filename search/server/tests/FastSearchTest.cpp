// The unpaced server (ferretsv /fast): a search bound by its work, transactions still taken
// between its steps, and no CPU spent while there is nothing to search.
#include "ServerProcess.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace ferret_test {
namespace {

using Strings = std::vector<std::string>;

// User and system CPU seconds of a process so far.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    unsigned long ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i)
        if (i >= 14)
            ticks += std::stoul(f);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

class FastSwitch : public ServerProcess, public ::testing::WithParamInterface<const char*> {};

// Paced, 200 small files take 200 steps 500 ms apart, beyond the script's 60 s; unpaced they
// all arrive, each once.
TEST_P(FastSwitch, SearchesEveryFileUnpaced)
{
    constexpr int kFiles = 200;
    Strings expected;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "F" + std::to_string(i) + ".TXT";
        write("D/" + name, i % 2 ? "a needle" : std::string(20000, 'x') + "needle");
        expected.push_back("C:\\D\\" + name);
    }
    write("D/NOT.TXT", "nothing here");
    ASSERT_NO_FATAL_FAILURE(StartServer({GetParam()}));
    RunResult r = Script("Search", "poke Configure 0 0 C:\\D\nadvstart Find\npoke Find NEEDLE\nwait "
                                       + std::to_string(kFiles) + " 60\n", 90s);
    Strings names = AdviseData(r.out);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << r.err;
    EXPECT_EQ(StopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Spellings, FastSwitch, ::testing::Values("/fast", "-fast", "--FAST"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Slash" : info.index == 1 ? "Dash" : "DoubleDash");
                         });

// The real server, paced and then /fast, over texts across a chunk's end, zero bytes and files
// of 0, 16384 and 16385 bytes: the same names in the same order.
TEST_F(ServerProcess, FastSendsThePacedNamesInThePacedOrder)
{
    write("D/A0.TXT", "");
    write("D/A1.TXT", std::string(16384 - 6, 'y') + "needle");
    write("D/A2.TXT", std::string(16384 - 6, 'y') + "NEEDLE" + "n");
    write("D/B1.TXT", std::string(16384 - 3, 'x') + "needle" + "le needle");
    write("D/B2.TXT", std::string("a needle") + '\0' + "needle");
    write("D/B3.TXT", "needleneedle");
    const std::string script = "poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\nwait 6 40\n";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Strings paced = AdviseData(Script("Search", script, 60s).out);
    EXPECT_EQ(StopServer(), 0);
    ASSERT_EQ(paced.size(), 6u);
    ASSERT_NO_FATAL_FAILURE(StartServer({"/fast"}));
    Strings fast = AdviseData(Script("Search", script, 60s).out);
    EXPECT_EQ(fast, paced);
    EXPECT_EQ(StopServer(), 0);
}

TEST_F(ServerProcess, UnpacedTakesTransactionsBetweenStepsAndIdlesWithoutCpu)
{
    for (int i = 0; i < 100; ++i)
        write("D/F" + std::to_string(i) + ".TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer({"/fast"}));

    // Continuous passes with no delay keep the server busy; it still answers, and takes the
    // Configure that stops the search. What was in flight arrives in the first second after
    // it; nothing comes in the next.
    Child a(program("dde"), {"run", "Ferret Server", "Search"});
    a.write_stdin("poke Configure 1 0 C:\\D\nadvstart Find\npoke Find needle\nwait 300 30\n"
                  "poke Configure 0 0 C:\\D\nwait 1000000 1\nwait 1000000 1\n");
    ASSERT_TRUE(a.wait_for_output("advdata", 20s)) << a.out() << a.err();
    EXPECT_EQ(Request("System", "Status"), std::string("Ready", 6));
    a.close_stdin();
    a.wait(40s);
    Strings results = Results(a.out());
    ASSERT_EQ(results.size(), 7u) << a.out();
    EXPECT_GE(std::stol(results[3]), 300) << a.out();
    EXPECT_EQ(results[4], "DDE_FACK");
    EXPECT_EQ(results[5], results[6]) << "names kept coming after the Configure";

    // With nothing to search the unpaced loop sleeps in its polls.
    double c0 = CpuSeconds(m_server->pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(CpuSeconds(m_server->pid()) - c0, 0.5);
    EXPECT_EQ(StopServer(), 0);
}

} // namespace
} // namespace ferret_test
