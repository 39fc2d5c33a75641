#include <windows.h>

#include "KernelEnvironment.h"
#include "win16/vmm/Machine.h"

#include <cstdlib>
#include <sstream>
#include <vector>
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

// A program keeps small blocks it frees for its next allocations. To every other program they
// are freed blocks, and they go back to the machine when another program runs short of memory,
// when their program ends and when it is killed.
TEST(KernelProcesses, BlocksAProgramFreedAndKeepsGoBackWhenMemoryRunsShortOrItEnds)
{
    auto& machine = win16::vmm::Machine::current();
    GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 4096)); // attach before the children
    machine.release_cache();
    auto tables = [&] { // page tables of the heap stay once made
        uint32_t n = 0;
        for (uint32_t i = 0x80400000u >> 22; i < 0xC0000000u >> 22; ++i)
            n += machine.page_directory_entry(i) & 1;
        return n;
    };
    // Blocks without memory take LDT entries alone: as many as the LDT has free.
    auto fill_ldt = [] {
        std::vector<HGLOBAL> handles;
        while (HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0))
            handles.push_back(h);
        for (HGLOBAL h : handles)
            GlobalFree(h);
        return handles.size();
    };
    size_t selectors = fill_ldt();
    ASSERT_GT(selectors, 1000u);
    enum class End { Ends, Killed, OthersRunShort, OthersRunOutOfSelectors };
    for (End end : {End::Ends, End::Killed, End::OthersRunShort, End::OthersRunOutOfSelectors}) {
        SCOPED_TRACE(int(end));
        uint32_t free_before = machine.free_frames(), tables_before = tables();
        uint32_t slots_before = machine.free_swap_slots();
        constexpr int kKept = 12;
        Child child(probe(), {"free", std::to_string(kKept), "4096"});
        ASSERT_TRUE(child.wait_for_output("\n", 10s)) << child.err();
        std::istringstream line(child.out());
        std::vector<HGLOBAL> handles;
        for (unsigned h; line >> std::hex >> h;)
            handles.push_back(HGLOBAL(h));
        ASSERT_EQ(handles.size(), size_t(kKept)) << child.out() << child.err();
        // What the tools read of a freed block: no block, and a selector with no segment.
        for (HGLOBAL h : handles) {
            EXPECT_EQ(GlobalSize(h), 0u);
            EXPECT_EQ(GlobalFlags(h), 0u);
            EXPECT_EQ(GlobalHandle(h), 0u);
            EXPECT_EQ(GlobalLock(h), nullptr);
            EXPECT_EQ(GlobalFree(h), h);
            auto d = machine.descriptor(h);
            ASSERT_TRUE(d.has_value());
            EXPECT_FALSE(d->present()) << std::hex << h;
            EXPECT_EQ(d->base, 0u);
            EXPECT_EQ(d->limit, 0u);
            EXPECT_EQ(d->access, 0u) << "cleared as a freed selector's descriptor is";
        }
        ASSERT_LE(machine.free_frames() + kKept, free_before + (tables() - tables_before))
            << "the program keeps what it freed";

        if (end == End::OthersRunShort) {
            // All of memory and the paging file, but the slot kept for bringing a page in, comes
            // to this program, the other's kept blocks included.
            uint32_t room = free_before + slots_before - 1;
            std::vector<HGLOBAL> blocks;
            while (HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4096)) {
                blocks.push_back(h);
                ASSERT_LT(blocks.size(), 4000u);
            }
            EXPECT_GT(blocks.size(), size_t(room) - 8);
            for (HGLOBAL h : blocks)
                GlobalFree(h);
            machine.release_cache();
            EXPECT_EQ(machine.free_frames() + (tables() - tables_before), free_before);
            child.close_stdin();
            EXPECT_EQ(child.wait(10s).exit_code, 0);
        } else if (end == End::OthersRunOutOfSelectors) {
            EXPECT_EQ(fill_ldt(), selectors) << "the selectors of the other program's kept blocks come back";
            child.close_stdin();
            EXPECT_EQ(child.wait(10s).exit_code, 0);
        } else if (end == End::Killed) {
            child.kill(SIGKILL);
            child.wait(10s);
            // The next program to attach sweeps what the dead one left.
            EXPECT_EQ(win16::testing::run(probe(), {"flags"}).exit_code, 0);
        } else {
            child.close_stdin();
            EXPECT_EQ(child.wait(10s).exit_code, 0);
        }
        EXPECT_EQ(machine.free_frames() + (tables() - tables_before), free_before);
        EXPECT_EQ(machine.free_swap_slots(), slots_before);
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

// A program killed while it holds the machine's lock leaves the machine to be repaired by the next
// one to take it; the blocks another program keeps come through the repair as its blocks do.
TEST(KernelProcesses, AProgramKilledHoldingTheLockLeavesAnothersKeptBlocksUsable)
{
    auto& machine = win16::vmm::Machine::current();
    GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 4096)); // attach before the children
    machine.release_cache();
    uint32_t free_before = machine.free_frames(), slots_before = machine.free_swap_slots();
    Child keeper(probe(), {"free", "12", "4096"});
    ASSERT_TRUE(keeper.wait_for_output("\n", 10s)) << keeper.err();

    auto dead = win16::testing::run(probe(), {"die-locked"});
    EXPECT_EQ(dead.signal, SIGKILL) << dead.err;
    EXPECT_GT(machine.free_frames(), 0u); // takes the lock: the repair

    size_t had = keeper.out().size();
    keeper.write_stdin("\n");
    ASSERT_TRUE(keeper.wait_for_output("ok", 10s)) << keeper.out() << keeper.err();
    EXPECT_EQ(keeper.out().substr(had), "ok 12\n") << "the kept blocks are reused, zeroed and usable";
    keeper.close_stdin();
    EXPECT_EQ(keeper.wait(10s).exit_code, 0) << keeper.err();
    // A page table made meanwhile stays; nothing else is missing.
    EXPECT_GE(machine.free_frames() + 1, free_before);
    EXPECT_LE(machine.free_frames(), free_before);
    EXPECT_EQ(machine.free_swap_slots(), slots_before);
}
