#include "win16/core/RuntimeDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A runtime base of the test's own, removed with whatever is left in it.
class RuntimeDirectory : public ::testing::Test {
protected:
    RuntimeDirectory()
    {
        std::string tmpl = (fs::temp_directory_path() / "win16-test-rtdir-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        m_top = tmpl;
    }
    ~RuntimeDirectory() override
    {
        std::error_code ec;
        fs::remove_all(m_top, ec);
    }
    fs::path base() const { return m_top / "win16"; }

    fs::path m_top;
};

TEST_F(RuntimeDirectory, TheLastDesktopOutTakesTheBaseAlong)
{
    fs::path a = base() / "aaaaaaaaaaaa", b = base() / "bbbbbbbbbbbb";
    win16::join_runtime_dir(a);
    win16::join_runtime_dir(b);
    win16::leave_runtime_dir(a);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b)) << "another desktop still runs";
    win16::leave_runtime_dir(b);
    EXPECT_FALSE(fs::exists(base())) << "left empty behind";

    // A desktop whose directory went before its last program left.
    win16::join_runtime_dir(a);
    fs::remove_all(a);
    win16::leave_runtime_dir(a);
    EXPECT_FALSE(fs::exists(base()));
}

// Programs of other desktops join and leave beside each other all the time: one that finds the
// base removed under it by the last one out of another desktop makes it again instead of failing.
TEST_F(RuntimeDirectory, DesktopsStartingWhileOthersLeaveAlwaysGetTheirDirectory)
{
    constexpr int kPrograms = 6, kRounds = 300;
    std::vector<pid_t> children;
    for (int i = 0; i < kPrograms; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            fs::path own = base() / ("desktop" + std::to_string(i));
            int status = 0;
            for (int round = 0; round < kRounds && status == 0; ++round) {
                try {
                    win16::join_runtime_dir(own);
                    if (!fs::is_directory(own))
                        status = 2;
                    win16::leave_runtime_dir(own);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "round %d: %s\n", round, e.what());
                    status = 1;
                }
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_FALSE(fs::exists(base()));
}

} // namespace
