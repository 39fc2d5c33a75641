// progman as a process, driven with the dde tool on a private prefix.
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::run;
using win16::testing::RunResult;

namespace {

// Each call is a process of its own and so a conversation of its own; nothing carries over from
// one to the next except what progman keeps.
RunResult dde(const std::vector<std::string>& args)
{
    return run(program("dde"), args, "", 20s);
}

// Waits until progman answers (the dde client reaches it), or the time runs out.
bool wait_for_progman()
{
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        // "Groups" is answered even when there are no groups, so success here means only that the
        // server is up.
        if (dde({"request", "PROGMAN", "PROGMAN", "Groups"}).exit_code == 0)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Takes down names and sizes, not contents. A directory that does not exist gives an empty string.
std::string snapshot(const fs::path& dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
        all += it->path().filename().string() + ":" + std::to_string(fs::file_size(it->path())) + ";";
    return all;
}

TEST(ProgmanProcess, ServesGroupsThatSurviveARestart)
{
    win16::testing::TempPrefix prefix;
    {
        // The child lives only in this block, so the first progman is gone before the second one
        // starts on the same prefix.
        Child progman(program("progman"), {});
        ASSERT_TRUE(wait_for_progman()) << progman.err();

        EXPECT_NE(dde({"request", "PROGMAN", "PROGMAN", "Files Found"}).exit_code, 0)
            << "a group that does not exist is refused";
        EXPECT_EQ(dde({"execute", "PROGMAN", "PROGMAN", "[CreateGroup(Files Found)]"}).exit_code, 0);
        EXPECT_EQ(dde({"execute", "PROGMAN", "PROGMAN", "[ShowGroup(Files Found,1)]"}).exit_code, 0);
        // This conversation has named no group itself. The item lands in Files Found because that
        // is the active group, named last by the ShowGroup before.
        EXPECT_EQ(dde({"execute", "PROGMAN", "PROGMAN", "[AddItem(C:\\DOCS\\NOTES.TXT,NOTES.TXT,C:\\APPS\\file.ico)]"})
                      .exit_code,
                  0);

        auto answer = dde({"request", "PROGMAN", "PROGMAN", "files found"});
        ASSERT_EQ(answer.exit_code, 0) << answer.err;
        EXPECT_NE(answer.out.find("\"Files Found\","), std::string::npos) << answer.out;
        EXPECT_NE(answer.out.find("\r\n\"NOTES.TXT\",\"C:\\DOCS\\NOTES.TXT\","), std::string::npos) << answer.out;

        // A malformed execute is refused and leaves the files as they were.
        auto before = snapshot(prefix.path() / "progman");
        EXPECT_NE(dde({"execute", "PROGMAN", "PROGMAN", "[AddItem(C:\\X.TXT,X"}).exit_code, 0);
        // Well formed, but the second command is unknown, so the group made by the first must not
        // be written.
        EXPECT_NE(dde({"execute", "PROGMAN", "PROGMAN", "[CreateGroup(Other)][Nonsense]"}).exit_code, 0);
        EXPECT_EQ(snapshot(prefix.path() / "progman"), before);

        // SIGTERM ends progman's loop and lets it clean up and return 0, where an unhandled signal
        // would have killed it.
        progman.kill(SIGTERM);
        auto end = progman.wait(10s);
        EXPECT_EQ(end.exit_code, 0) << end.err;
    }
    {
        Child progman(program("progman"), {});
        ASSERT_TRUE(wait_for_progman()) << progman.err();
        // This process was sent no commands, so the item can only have been read from the group's
        // file.
        auto answer = dde({"request", "PROGMAN", "PROGMAN", "Files Found"});
        ASSERT_EQ(answer.exit_code, 0) << answer.err;
        EXPECT_NE(answer.out.find("\"NOTES.TXT\",\"C:\\DOCS\\NOTES.TXT\","), std::string::npos) << answer.out;
        EXPECT_NE(dde({"request", "PROGMAN", "PROGMAN", "Other"}).exit_code, 0) << "the refused execute made no group";
        progman.kill(SIGTERM);
        EXPECT_EQ(progman.wait(10s).exit_code, 0);
    }
}

} // namespace
