// Clients that read slower than the search finds: one that reads with pauses still gets every
// name, in order; one that reads nothing at all is cut off as a disconnect (its texts freed,
// no box), and every other client is answered meanwhile.
#include "NeedleFiles.h"
#include "ServerProcess.h"

#include <algorithm>
#include <csignal>

namespace ferret_test {
namespace {

class SlowClient : public ServerProcess {
protected:
    bool HasBox() const
    {
        RunResult r = Ctl({"list"});
        return r.out.find("\"kind\":\"msgbox\"") != std::string::npos;
    }
};

class StoppedClient : public SlowClient, public ::testing::WithParamInterface<const char*> {
protected:
    std::vector<std::string> ServerArgs() const
    {
        std::string mode = GetParam();
        return mode.empty() ? std::vector<std::string>{} : std::vector<std::string>{mode};
    }
};

// A continuous search; its client is stopped while the server feeds it. Another client, on a
// conversation it holds and by new connections, is answered throughout, and once the stopped
// client is cut off its text is gone (the search is idle) and no box has come up.
TEST_P(StoppedClient, IsCutOffAsADisconnectWhileTheOthersAreAnswered)
{
    WriteNeedleFiles(m_drive / "DOCS", 400, 3000);
    StartServer(ServerArgs());
    ASSERT_EQ(Dde({"poke", "Ferret Server", "Search", "Configure", "1 0 C:\\DOCS"}).exit_code, 0);

    Child stopped(program("dde"), {"run", "Ferret Server", "Search"});
    stopped.write_stdin("advstart Find\npoke Find needle\nwait 100000000 600\n");
    ASSERT_TRUE(stopped.wait_for_output("advdata Search Find C:\\DOCS\\", 20s)) << stopped.err();
    stopped.kill(SIGSTOP);

    Child asker(program("dde"), {"run", "--timeout", "10000", "Ferret Server", "System"});
    std::string answers;
    int failed_connects = 0;
    std::string progress;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        asker.write_stdin("request Status\n");
        answers += "Ready\n";
        ASSERT_TRUE(asker.wait_for_output(answers, 15s)) << "the held conversation went unanswered: " << asker.out();
        RunResult r = Dde({"request", "--timeout", "10000", "Ferret Server", "System", "Status"});
        failed_connects += r.exit_code != 0 || r.out != "Ready";
        progress = Request("Search", "Progress");
        if (progress.rfind("Idle\t", 0) == 0)
            break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(progress.rfind("Idle\t", 0), 0u) << "the stopped client's text is still searched: " << progress;
    EXPECT_EQ(failed_connects, 0);
    EXPECT_FALSE(HasBox());
    stopped.kill(SIGKILL);

    // The server goes on serving: a new search finds again.
    RunResult again = Script("Search", "advstart Find\npoke Find needle\nwait 3 20\n");
    EXPECT_GE(AdviseData(again.out).size(), 3u) << again.err;
    asker.close_stdin();
    EXPECT_EQ(asker.wait(10s).exit_code, 0);
    EXPECT_EQ(StopServer(), 0);
}

// A client that reads with long pauses (its output goes through a pipe that is read in spurts)
// gets every name of a fast pass: each file's names, file after file, none lost. The names are
// long, so that what waits for it while it pauses is far more than DDEML ever holds for a client.
TEST_F(SlowClient, AClientThatReadsWithPausesGetsEveryNameInOrder)
{
    const std::string kDir = "ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH";
    const int kFiles = 100;
    const size_t kPerFile = WriteNeedleFiles(m_drive / kDir, kFiles, 11000);
    std::string dos_dir = "C:\\" + kDir;
    std::replace(dos_dir.begin(), dos_dir.end(), '/', '\\');
    StartServer({"/fast"});
    ASSERT_EQ(Dde({"poke", "Ferret Server", "Search", "Configure", "0 0 " + dos_dir}).exit_code, 0);

    std::string script = SpurtReaderScript(program("dde").string(), "Ferret Server", kFiles * kPerFile, 3);
    RunResult r = win16::testing::run("/bin/sh", {"-c", script}, "", 240s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ExpectEveryNameFileAfterFile(r.out, dos_dir, kFiles, kPerFile);
    EXPECT_EQ(StopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(PacedAndFast, StoppedClient, ::testing::Values("/fast", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? std::string("Paced") : std::string("Fast");
                         });

} // namespace
} // namespace ferret_test
