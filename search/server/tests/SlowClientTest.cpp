// Clients that read slower than the search finds: one that reads with pauses still gets every
// name, in order; one that reads nothing at all is cut off as a disconnect (its texts freed,
// no box), and every other client is answered meanwhile.
#include "ServerProcess.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>

namespace ferret_test {
namespace {

class SlowClient : public ServerProcess {
protected:
    // Files in `dir` that each hold the text many times over: far more names than a client takes
    // at once. Returns how many names each file gives: one per occurrence in each 16384-byte
    // chunk (an occurrence across two chunks is in neither).
    size_t WriteDenseFiles(const std::string& dir, int nFiles, int nRepeats)
    {
        std::string bytes;
        for (int i = 0; i < nRepeats; ++i)
            bytes += "needle";
        for (int i = 0; i < nFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/F%05d.TXT", i);
            write(dir + name, bytes);
        }
        size_t names = 0;
        for (size_t at = 0; at < bytes.size(); at += 16384) {
            std::string chunk = bytes.substr(at, 16384);
            for (size_t found = chunk.find("needle"); found != std::string::npos; found = chunk.find("needle", found + 1))
                ++names;
        }
        return names;
    }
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
    WriteDenseFiles("DOCS", 400, 3000);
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
    const size_t kPerFile = WriteDenseFiles(kDir, kFiles, 11000);
    const size_t kTotal = kFiles * kPerFile;
    std::string dos_dir = "C:\\" + kDir;
    std::replace(dos_dir.begin(), dos_dir.end(), '/', '\\');
    StartServer({"/fast"});
    ASSERT_EQ(Dde({"poke", "Ferret Server", "Search", "Configure", "0 0 " + dos_dir}).exit_code, 0);

    // dd takes whole blocks (iflag=fullblock), so nothing is read ahead and lost between spurts;
    // awk tells each run of one name and its length.
    std::string script = "printf 'advstart Find\\npoke Find needle\\nwait " + std::to_string(kTotal) +
                         " 600\\n' | '" + program("dde").string() + "' run 'Ferret Server' Search | { "
                         "dd bs=64k count=16 iflag=fullblock 2>/dev/null; sleep 3; "
                         "dd bs=64k count=16 iflag=fullblock 2>/dev/null; sleep 3; cat; } | "
                         "awk '/^advdata / { if ($4 != last) { if (n) print last, n; last = $4; n = 0 } n++; next }"
                         " { if (n) print last, n; n = 0; last = \"\"; print } END { if (n) print last, n }'";
    RunResult r = win16::testing::run("/bin/sh", {"-c", script}, "", 240s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "TRUE");
    EXPECT_EQ(lines[1], "DDE_FACK");
    EXPECT_EQ(lines.back(), std::to_string(kTotal)) << "the client got fewer names: " << r.out.substr(0, 2000);
    std::set<std::string> files;
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        auto space = lines[i].rfind(' ');
        ASSERT_NE(space, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(space + 1), std::to_string(kPerFile)) << lines[i];
        EXPECT_EQ(lines[i].rfind(dos_dir + "\\F", 0), 0u) << lines[i];
        files.insert(lines[i].substr(0, space));
    }
    EXPECT_EQ(files.size(), static_cast<size_t>(kFiles)); // each file in one run of its own
    EXPECT_EQ(lines.size(), static_cast<size_t>(kFiles) + 3);
    EXPECT_EQ(StopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(PacedAndFast, StoppedClient, ::testing::Values("/fast", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? std::string("Paced") : std::string("Fast");
                         });

} // namespace
} // namespace ferret_test
