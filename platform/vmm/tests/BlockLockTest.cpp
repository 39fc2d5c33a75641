// Lock counts taken by several programs at once, and blocks discarded or moved while others lock.
#include "win16/vmm/Machine.h"

#include "MachineFixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

using win16::vmm::Machine;

using namespace win16::vmm::testing;

namespace {

constexpr uint16_t kMoveable = 0x0002;
constexpr uint16_t kDiscardable = 0x0100;

} // namespace

TEST(BlockLock, CountsOfTwoProgramsLockingOneBlockAddUp)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    uint16_t h = m->allocate_block(4096, kMoveable);
    ASSERT_NE(h, 0);
    constexpr int kTurns = 20000, kKept = 100;
    // Each turn pairs a lock with its unlock, so the 20000 turns add nothing to the count. An
    // update lost between the two programs would leave the final count off.
    auto hammer = [h](Machine& machine) {
        int failures = 0;
        for (int i = 0; i < kTurns; ++i) {
            if (!machine.lock_block(h) || machine.unlock_block(h) < 0)
                ++failures;
        }
        // These locks are kept on purpose: 100 from each program must add up to 200 at the end.
        for (int i = 0; i < kKept; ++i)
            failures += machine.lock_block(h) ? 0 : 1;
        return failures;
    };
    Forked child([&](int out, int in) {
        auto mine = Machine::open(dir.options());
        // The child opens its machine first and then waits for this byte, so that both loops start
        // at about the same time.
        char go;
        (void)::read(in, &go, 1);
        send(out, hammer(*mine));
        (void)::read(in, &go, 1); // until killed
    });
    ASSERT_EQ(::write(child.write_fd(), "g", 1), 1);
    EXPECT_EQ(hammer(*m), 0);
    EXPECT_EQ(child.receive<int>(), 0);
    auto block = m->block(h);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->locks, 2 * kKept);
    // Counts go down to zero and no further.
    for (int i = 2 * kKept - 1; i >= 0; --i)
        ASSERT_EQ(m->unlock_block(h), i);
    EXPECT_EQ(m->unlock_block(h), -1);
    EXPECT_EQ(m->block(h)->locks, 0);
}

TEST(BlockLock, ABlockLockedInOneProgramIsNeitherDiscardedNorMovedByAnother)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    uint16_t h = m->allocate_block(4096, kMoveable | kDiscardable);
    ASSERT_NE(h, 0);
    struct Tally {
        int locked = 0;
        int broken = 0; // the block lost or moved its memory while locked
    };
    // Each side goes on while the other does, however the two are scheduled.
    auto* child_done = static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(child_done, MAP_FAILED);
    *child_done = 0;
    Forked child([&](int out, int in) {
        auto mine = Machine::open(dir.options());
        char go;
        (void)::read(in, &go, 1);
        Tally t;
        // A null pointer uses up an attempt but is not counted in `locked`. The loop therefore
        // ends at 20000 real locks, or after 5000000 attempts if they are too rare.
        for (int i = 0; i < 5000000 && t.locked < 20000; ++i) {
            uint8_t* p = mine->lock_block(h);
            if (!p)
                continue;
            ++t.locked;
            p[0] = uint8_t(i);
            auto block = mine->block(h);
            // While the lock is held, the block's base must still lead to `p`, and the byte just
            // stored must read back.
            if (!block || block->discarded || mine->mirror_base() + block->base != p || p[0] != uint8_t(i))
                ++t.broken;
            mine->unlock_block(h);
        }
        // Set before the tally is sent, because the parent calls receive() only after its loop has
        // seen this flag. The release store pairs with the parent's acquire load.
        __atomic_store_n(child_done, 1, __ATOMIC_RELEASE);
        send(out, t);
    });
    // Meanwhile: discard the block, give it memory again, move it by growing it.
    ASSERT_EQ(::write(child.write_fd(), "g", 1), 1);
    int discarded = 0, moved = 0;
    for (int i = 0; i < 1000 || (!__atomic_load_n(child_done, __ATOMIC_ACQUIRE) && i < 5000000); ++i) {
        uint32_t before = m->block(h)->base;
        if (m->discard_block(h))
            ++discarded;
        // Even turns ask for 12288 bytes and odd ones for 4096, so the size changes each turn.
        // Moves are only recorded, not required.
        if (m->resize_block(h, (i % 2) ? 4096 : 3 * 4096, false, true) && before && m->block(h)->base != before)
            ++moved;
    }
    auto t = child.receive<Tally>();
    EXPECT_EQ(t.broken, 0);
    EXPECT_EQ(t.locked, 20000);
    EXPECT_GT(discarded, 0);
    EXPECT_EQ(m->block(h)->locks, 0);
    RecordProperty("moves", moved);
    munmap(child_done, sizeof(int));
}
