#include <windows.h>

#include "KernelEnvironment.h"

#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace std::chrono_literals;
using win16::testing::Child;

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new KernelEnvironment);

std::filesystem::path probe()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kernel_probe";
}

HGLOBAL held_handle(Child& child)
{
    EXPECT_TRUE(child.wait_for_output("\n", 10s)) << child.err();
    return HGLOBAL(std::strtoul(child.out().c_str(), nullptr, 16));
}

} // namespace

TEST(KernelProcesses, AnotherProgramsBlockIsReadThroughItsHandleAndGoesWithIt)
{
    GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 4096)); // attach before the children
    struct Case {
        bool killed;
    } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.killed ? "killed" : "ends");
        Child child(probe(), {"hold", "6000", "90"});
        HGLOBAL h = held_handle(child);
        ASSERT_NE(h, 0);
        EXPECT_EQ(GlobalSize(h), 6016u);
        LPBYTE p = (LPBYTE)GlobalLock(h);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 90);
        EXPECT_EQ(p[5999], 90);
        GlobalUnlock(h);
        if (c.killed) {
            child.kill(SIGKILL);
            child.wait(10s);
            // The next program to attach sweeps what the dead one left.
            auto flags = win16::testing::run(probe(), {"flags"});
            EXPECT_EQ(flags.exit_code, 0);
        } else {
            child.close_stdin();
            EXPECT_EQ(child.wait(10s).exit_code, 0);
        }
        EXPECT_EQ(GlobalSize(h), 0u);
        EXPECT_EQ(GlobalLock(h), nullptr);
    }
}

TEST(KernelProcesses, StandardModeWhenSystemIniSaysSo)
{
    std::string enhanced_prefix = std::getenv("WIN16_PREFIX");
    win16::testing::TempPrefix standard; // for the child only: this process keeps its machine
    standard.write_file(standard.path() / "SYSTEM.INI", "[boot]\r\nmode=standard\r\n");
    auto result = win16::testing::run(probe(), {"flags"}, "", 10s, {{"WIN16_PREFIX", standard.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(std::strtoul(result.out.c_str(), nullptr, 16), DWORD(WF_PMODE | WF_CPU386 | WF_STANDARD));
    auto enhanced = win16::testing::run(probe(), {"flags"}, "", 10s, {{"WIN16_PREFIX", enhanced_prefix}});
    EXPECT_EQ(std::strtoul(enhanced.out.c_str(), nullptr, 16), DWORD(WF_PMODE | WF_CPU386 | WF_ENHANCED));
}
