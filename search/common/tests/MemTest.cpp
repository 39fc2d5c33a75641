
/*
 * Takes global blocks through allocation, locking, growth and release, checking that new bytes are
 * zero and old ones survive. A pointer from LOCKMEM serves only until its UNLOCKMEM; after a
 * resize the block is locked afresh, since a movable block may have moved.
 */
#include <gtest/gtest.h>

#include "ferret/common.h"

namespace {

bool AllZero(LPSTR lp, DWORD dwFrom, DWORD dwTo)
{
    for (DWORD i = dwFrom; i < dwTo; ++i)
        if (lp[i] != 0)
            return false;
    return true;
}

TEST(Mem, AdjustOfNoBlockAllocatesZeroFilled)
{
    HGLOBAL h = ADJUSTMEM(0, 132);
    ASSERT_NE(h, 0);
    ASSERT_GE(MEMSIZE(h), 132u);
    LPSTR lp = LOCKMEM(h);
    ASSERT_NE(lp, nullptr);
    EXPECT_TRUE(AllZero(lp, 0, 132));
    UNLOCKMEM(h);
    FREEMEM(h);
}

TEST(Mem, GrowthKeepsContentsAndZeroFillsTheTail)
{
    HGLOBAL h = GETMEM(132);
    ASSERT_NE(h, 0);
    LPSTR lp = LOCKMEM(h);
    ASSERT_NE(lp, nullptr);
    // The values 1 to 132 include no zero, so a byte wiped by the zero filling would show.
    for (int i = 0; i < 132; ++i)
        lp[i] = (char)(i + 1);
    UNLOCKMEM(h);

    HGLOBAL h2 = ADJUSTMEM(h, 264);
    ASSERT_NE(h2, 0);
    ASSERT_GE(MEMSIZE(h2), 264u);
    lp = LOCKMEM(h2);
    ASSERT_NE(lp, nullptr);
    for (int i = 0; i < 132; ++i)
        ASSERT_EQ(lp[i], (char)(i + 1)) << i;
    EXPECT_TRUE(AllZero(lp, 132, 264));
    UNLOCKMEM(h2);
    FREEMEM(h2);
}

TEST(Mem, FailedGrowthLeavesTheOldBlock)
{
    HGLOBAL h = GETMEM(132);
    ASSERT_NE(h, 0);
    LPSTR lp = LOCKMEM(h);
    ASSERT_NE(lp, nullptr);
    lp[0] = 'x';
    lp[131] = 'y';
    UNLOCKMEM(h);

    // The request, 256 bytes short of 4 GB, is expected to fail; h then stays valid and is still
    // the test's to free.
    EXPECT_EQ(ADJUSTMEM(h, 0xFFFFFF00UL), 0);
    EXPECT_GE(MEMSIZE(h), 132u);
    lp = LOCKMEM(h);
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(lp[0], 'x');
    EXPECT_EQ(lp[131], 'y');
    UNLOCKMEM(h);
    FREEMEM(h);
}

TEST(Mem, LockGivesNullForNoBlockEmptyBlockAndDiscardedBlock)
{
    EXPECT_EQ(LOCKMEM(0), nullptr);

    // A block of no bytes still has a nonzero handle, but nothing to lock.
    HGLOBAL hEmpty = GETMEM(0);
    ASSERT_NE(hEmpty, 0);
    EXPECT_EQ(LOCKMEM(hEmpty), nullptr);
    FREEMEM(hEmpty);

    // Allocated directly because GETMEM never asks for a discardable block; LOCKMEM refuses it by
    // its GMEM_DISCARDED flag.
    HGLOBAL hDisc = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, 64);
    ASSERT_NE(hDisc, 0);
    hDisc = GlobalDiscard(hDisc);
    ASSERT_NE(hDisc, 0);
    EXPECT_EQ(LOCKMEM(hDisc), nullptr);
    FREEMEM(hDisc);
}

TEST(Mem, SizeIsAtLeastWhatWasAsked)
{
    HGLOBAL h = GETMEM(0x4001);
    ASSERT_NE(h, 0);
    EXPECT_GE(MEMSIZE(h), 0x4001u);
    FREEMEM(h);
    EXPECT_EQ(MEMSIZE(0), 0u);
}

} // namespace
