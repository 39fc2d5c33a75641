#include <windows.h>

#include "KernelEnvironment.h"
#include "win16/vmm/Machine.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new KernelEnvironment);

bool all_bytes(const BYTE* p, DWORD from, DWORD to, BYTE value)
{
    for (DWORD i = from; i < to; ++i)
        if (p[i] != value)
            return false;
    return true;
}

} // namespace

TEST(GlobalHeap, FlagsSizesAndLockingByKind)
{
    struct Case {
        UINT flags;
        DWORD size;
        UINT expect_flags; // GlobalFlags right after allocation
        bool lockable;
    } cases[] = {
        {GMEM_FIXED, 256, 0, true},
        {GMEM_MOVEABLE, 256, 0, true},
        {GMEM_DISCARDABLE, 256, GMEM_DISCARDABLE, true},
        {GMEM_MOVEABLE | GMEM_DISCARDABLE, 5000, GMEM_DISCARDABLE, true},
        {GMEM_MOVEABLE | GMEM_ZEROINIT, 0x4001, 0, true},
        {GMEM_MOVEABLE | GMEM_ZEROINIT, 16385, 0, true},
        {GMEM_MOVEABLE | GMEM_ZEROINIT, 100000, 0, true},
        {GMEM_MOVEABLE | GMEM_ZEROINIT, 0, GMEM_DISCARDED, false},
        {GMEM_FIXED, 0, GMEM_DISCARDED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " size " << c.size);
        HGLOBAL h = GlobalAlloc(c.flags, c.size);
        ASSERT_NE(h, 0);
        EXPECT_EQ(GlobalFlags(h), c.expect_flags);
        EXPECT_GE(GlobalSize(h), c.size);
        EXPECT_LT(GlobalSize(h), c.size + 64);
        LPBYTE p = (LPBYTE)GlobalLock(h);
        EXPECT_EQ(p != NULL, c.lockable);
        if (p) {
            // The handle is a selector whose descriptor describes the block.
            EXPECT_EQ(GetSelectorBase(h), DWORD(p - win16::vmm::Machine::current().mirror_base()));
            EXPECT_EQ(GetSelectorLimit(h), GlobalSize(h) - 1);
            EXPECT_EQ(SELECTOROF(p), h);
            EXPECT_EQ(OFFSETOF(p), 0);
            EXPECT_EQ(GlobalHandle(h), MAKELONG(h, h));
            p[0] = 1;
            p[GlobalSize(h) - 1] = 2;
            EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
            EXPECT_FALSE(GlobalUnlock(h));
        }
        EXPECT_EQ(GlobalFree(h), 0);
        EXPECT_EQ(GlobalSize(h), 0u); // freed: no longer a handle
        EXPECT_EQ(GlobalHandle(h), 0u);
    }
}

TEST(GlobalHeap, ZeroInitClearsMemoryThatWasUsedBefore)
{
    for (DWORD size : {132u, 4096u, 20000u}) {
        HGLOBAL dirty = GlobalAlloc(GMEM_MOVEABLE, size);
        LPBYTE p = (LPBYTE)GlobalLock(dirty);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAA, size);
        GlobalUnlock(dirty);
        GlobalFree(dirty);
        HGLOBAL clean = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        LPBYTE q = (LPBYTE)GlobalLock(clean);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(all_bytes(q, 0, GlobalSize(clean), 0)) << size;
        GlobalUnlock(clean);
        GlobalFree(clean);
    }
}

TEST(GlobalHeap, ReAllocKeepsContentsAndZeroFillsGrowth)
{
    // From a small block, through page-sized ones, with a dirty neighbour so that growth either
    // moves or meets old bytes.
    struct Step {
        DWORD size;
    } steps[] = {{132}, {264}, {2100}, {4096}, {9000}, {70000}, {300}};
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 132);
    ASSERT_NE(h, 0);
    DWORD filled = 0;
    for (const auto& s : steps) {
        HGLOBAL neighbour = GlobalAlloc(GMEM_MOVEABLE, 8192);
        LPBYTE n = (LPBYTE)GlobalLock(neighbour);
        std::memset(n, 0xEE, 8192);
        GlobalUnlock(neighbour);

        ASSERT_EQ(GlobalReAlloc(h, s.size, GMEM_MOVEABLE | GMEM_ZEROINIT), h) << s.size;
        EXPECT_GE(GlobalSize(h), s.size);
        LPBYTE p = (LPBYTE)GlobalLock(h);
        ASSERT_NE(p, nullptr);
        DWORD kept = std::min(filled, s.size);
        for (DWORD i = 0; i < kept; ++i)
            ASSERT_EQ(p[i], BYTE(i % 251 + 1)) << "kept byte " << i << " at size " << s.size;
        EXPECT_TRUE(all_bytes(p, kept, s.size, 0)) << "growth to " << s.size;
        for (DWORD i = 0; i < s.size; ++i)
            p[i] = BYTE(i % 251 + 1);
        filled = s.size;
        GlobalUnlock(h);
        GlobalFree(neighbour);
    }
    GlobalFree(h);
}

TEST(GlobalHeap, ALockedBlockNeverMoves)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 100);
    HGLOBAL after = GlobalAlloc(GMEM_MOVEABLE, 3000); // takes granules after h's
    LPBYTE p = (LPBYTE)GlobalLock(h);
    ASSERT_NE(p, nullptr);
    p[0] = 42;
    DWORD base = GetSelectorBase(h);
    EXPECT_EQ(GlobalReAlloc(h, 10000, GMEM_MOVEABLE), 0); // cannot grow in place
    EXPECT_EQ(GetSelectorBase(h), base);
    EXPECT_EQ(GlobalSize(h), 128u);
    EXPECT_EQ(p[0], 42);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalReAlloc(h, 10000, GMEM_MOVEABLE), h);
    LPBYTE q = (LPBYTE)GlobalLock(h);
    EXPECT_EQ(q[0], 42);
    GlobalUnlock(h);
    GlobalFree(after);
    GlobalFree(h);
}

TEST(GlobalHeap, LockCountsAndDiscarding)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, 512);
    ASSERT_NE(h, 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_NE(GlobalLock(h), nullptr);
        EXPECT_EQ(GlobalFlags(h), UINT(GMEM_DISCARDABLE | i));
    }
    EXPECT_EQ(GlobalDiscard(h), 0); // locked: stays
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_FALSE(GlobalUnlock(h)); // never below zero
    EXPECT_EQ(GlobalFlags(h), UINT(GMEM_DISCARDABLE));

    EXPECT_EQ(GlobalDiscard(h), h);
    EXPECT_EQ(GlobalFlags(h), UINT(GMEM_DISCARDABLE | GMEM_DISCARDED));
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);

    // Memory again behind the same handle; ZEROINIT clears it.
    EXPECT_EQ(GlobalReAlloc(h, 300, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
    EXPECT_EQ(GlobalFlags(h) & GMEM_DISCARDED, 0u);
    LPBYTE p = (LPBYTE)GlobalLock(h);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_bytes(p, 0, 300, 0));
    GlobalUnlock(h);

    // GlobalReAlloc to 0 discards too; GMEM_MODIFY changes only the flags.
    EXPECT_EQ(GlobalReAlloc(h, 0, GMEM_MOVEABLE), h);
    EXPECT_TRUE(GlobalFlags(h) & GMEM_DISCARDED);
    EXPECT_EQ(GlobalReAlloc(h, 0, GMEM_MODIFY), h);
    EXPECT_EQ(GlobalFlags(h), UINT(GMEM_DISCARDED));
    EXPECT_EQ(GlobalFree(h), 0);

    EXPECT_EQ(GlobalLock(0), nullptr);
    EXPECT_EQ(GlobalFree(0), 0);
    EXPECT_EQ(GlobalSize(0), 0u);
    EXPECT_EQ(GlobalFree(h), h); // already gone
}

TEST(GlobalHeap, AllocationFailsWhenTheMachineIsFullAndRecovers)
{
    auto& machine = win16::vmm::Machine::current();
    GlobalFree(GlobalAlloc(GMEM_FIXED, 4096)); // the heap's first page table stays once made
    machine.release_cache(); // the program keeps blocks it frees until it gives them back
    uint32_t free_before = machine.free_frames();
    auto tables = [&] { // page tables of the heap stay once made
        uint32_t n = 0;
        for (uint32_t i = 0x80400000u >> 22; i < 0xC0000000u >> 22; ++i)
            n += machine.page_directory_entry(i) & 1;
        return n;
    };
    uint32_t tables_before = tables();
    // Memory and paging file, but for the one slot kept for bringing a page in.
    uint32_t room = free_before + machine.free_swap_slots() - 1;
    ASSERT_GT(machine.swap_slots(), 0u);
    std::vector<HGLOBAL> blocks;
    for (;;) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4096);
        if (!h)
            break;
        ASSERT_NE(GlobalLock(h), nullptr);
        blocks.push_back(h);
        ASSERT_LT(blocks.size(), 4000u) << "a 4 MB machine with 4 MB of paging file cannot hold this many blocks";
    }
    // Nearly every free frame and slot became a block (a few frames went to page tables).
    EXPECT_GT(blocks.size(), size_t(room) - 8);
    EXPECT_LE(blocks.size(), size_t(room));
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 4096), 0);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 0xFFFFFFFB), 0);

    // Unlocked discardable blocks give way to new ones.
    for (HGLOBAL h : blocks)
        GlobalFree(h);
    size_t count = blocks.size();
    blocks.clear();
    HGLOBAL spare = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, 4096);
    ASSERT_NE(spare, 0);
    for (size_t i = 0; i + 1 < count; ++i) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4096);
        ASSERT_NE(h, 0) << i;
        blocks.push_back(h);
    }
    HGLOBAL last = GlobalAlloc(GMEM_MOVEABLE, 4096);
    EXPECT_NE(last, 0);
    EXPECT_TRUE(GlobalFlags(spare) & GMEM_DISCARDED);
    blocks.push_back(last);
    for (HGLOBAL h : blocks)
        GlobalFree(h);
    GlobalFree(spare);
    machine.release_cache();
    EXPECT_EQ(machine.free_frames() + (tables() - tables_before), free_before);
    EXPECT_EQ(machine.free_swap_slots(), machine.swap_slots());
}

// The last room a full machine has may be a discardable block whose page is out in the paging
// file: discarding it frees a slot, not a frame, and the allocation that asked for room gets it.
TEST(GlobalHeap, ADiscardableBlockPagedOutMakesRoomWhenDiscarded)
{
    auto& machine = win16::vmm::Machine::current();
    machine.release_cache();
    HGLOBAL spare = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, 4096);
    ASSERT_NE(spare, 0);
    ASSERT_TRUE(machine.page_out(GetSelectorBase(spare)));
    std::vector<HGLOBAL> blocks;
    while (HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4096)) {
        blocks.push_back(h);
        ASSERT_LT(blocks.size(), 4000u);
    }
    EXPECT_TRUE(GlobalFlags(spare) & GMEM_DISCARDED);
    // The refusal came once no room was left at all.
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 4096), 0);
    for (HGLOBAL h : blocks)
        GlobalFree(h);
    GlobalFree(spare);
    machine.release_cache();
}

// Two threads of one program allocating and freeing at once: each block holds its own pattern
// from GlobalAlloc to GlobalFree, whichever thread freed the block it reuses.
TEST(GlobalHeap, TwoThreadsAllocatingAndFreeingKeepTheirBlocks)
{
    auto work = [](unsigned seed, std::atomic<int>& faults) {
        constexpr DWORD kSizes[] = {100, 500, 3000, 4096, 8192};
        std::vector<std::pair<HGLOBAL, DWORD>> held;
        for (unsigned i = 0; i < 20000; ++i) {
            unsigned r = (seed + i) * 2654435761u;
            if (held.size() < 8 && (r & 1)) {
                DWORD size = kSizes[(r >> 8) % 5];
                HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | ((r & 2) ? GMEM_ZEROINIT : 0), size);
                auto* p = (BYTE*)GlobalLock(h);
                if (!p || ((r & 2) && !all_bytes(p, 0, size, 0)))
                    ++faults;
                if (p)
                    std::memset(p, int(seed), size);
                GlobalUnlock(h);
                held.emplace_back(h, size);
            } else if (!held.empty()) {
                auto [h, size] = held.back();
                held.pop_back();
                auto* p = (BYTE*)GlobalLock(h);
                if (!p || !all_bytes(p, 0, size, BYTE(seed)))
                    ++faults;
                GlobalUnlock(h);
                if (GlobalFree(h) != 0)
                    ++faults;
            }
        }
        for (auto [h, size] : held)
            GlobalFree(h);
    };
    auto& machine = win16::vmm::Machine::current();
    GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 100)); // the slab page and page table the test needs
    machine.release_cache();
    uint32_t free_before = machine.free_frames();
    std::atomic<int> faults{0};
    std::thread other(work, 0x21u, std::ref(faults));
    work(0x42u, faults);
    other.join();
    EXPECT_EQ(faults.load(), 0);
    // Every block the program kept is given back: none was lost between the threads.
    machine.release_cache();
    EXPECT_EQ(machine.free_frames(), free_before);
}
