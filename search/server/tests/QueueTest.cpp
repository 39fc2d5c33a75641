/*
 * Tests the queue that holds found file names until their conversation fetches them.
 * SetFoundFileName stores a name under a conversation number, and GetFoundFileName hands out that
 * conversation's next name, or null when it has none. Names of all conversations share one set of
 * slots, so the tests follow slot order, reuse, growth and a full heap.
 */
#include "SearchFixture.h"

namespace {

using Queue = SearchTest;
using Names = std::vector<std::string>;

TEST_F(Queue, HandsOutPerConversationInSlotOrder)
{
    ASSERT_TRUE(SetFoundFileName(1, "C:\\A"));
    ASSERT_TRUE(SetFoundFileName(2, "C:\\B"));
    ASSERT_TRUE(SetFoundFileName(1, "C:\\C"));

    EXPECT_EQ(GetFoundFileName(3), nullptr); // nothing for this one; the others' names stay
    EXPECT_STREQ(GetFoundFileName(1), "C:\\A");
    EXPECT_STREQ(GetFoundFileName(1), "C:\\C");
    EXPECT_EQ(GetFoundFileName(1), nullptr);
    EXPECT_STREQ(GetFoundFileName(2), "C:\\B");
    EXPECT_TRUE(ShownMessages().empty());
}

TEST_F(Queue, AFreedSlotIsTakenByTheNextName)
{
    ASSERT_TRUE(SetFoundFileName(1, "first"));
    ASSERT_TRUE(SetFoundFileName(2, "second"));
    ASSERT_TRUE(SetFoundFileName(1, "third"));
    EXPECT_STREQ(GetFoundFileName(2), "second");
    ASSERT_TRUE(SetFoundFileName(1, "fourth")); // takes the second slot
    // Names come out in slot order, not in order of arrival: "fourth" was stored last but sits in
    // the slot that "second" left, ahead of "third".
    EXPECT_EQ(Drain(1), (Names{"first", "fourth", "third"}));
}

TEST_F(Queue, GrowsForManyNamesOfAGoneConversation)
{
    // Nothing is fetched while these are stored, so no slot comes free and the queue has to grow.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(SetFoundFileName(7, ("C:\\F" + std::to_string(i)).c_str())) << i;
    Names names = Drain(7);
    ASSERT_EQ(names.size(), 500u);
    EXPECT_EQ(names.front(), "C:\\F0");
    EXPECT_EQ(names.back(), "C:\\F499");
}

TEST_F(Queue, HandOutWithoutAnyQueueSaysItCannotLock)
{
    // No name has been stored yet, so there is no queue to lock. A conversation without names in
    // an existing queue also gets null, but shows no message.
    EXPECT_EQ(GetFoundFileName(1), nullptr);
    EXPECT_EQ(ShownMessages(), std::vector<WORD>{IDS_NOLOCK});
}

TEST_F(Queue, LongestFullNameIsKeptWhole)
{
    std::string sName = "C:\\" + std::string(124, 'D') + "\\ABCDEFGH.TXT"; // 140 characters
    ASSERT_TRUE(SetFoundFileName(1, sName.c_str()));
    EXPECT_EQ(std::string(GetFoundFileName(1)), sName);
}

TEST_F(Queue, FailedGrowthKeepsTheNamesQueued)
{
    int nQueued = 0;
    for (; nQueued < 3; ++nQueued)
        ASSERT_TRUE(SetFoundFileName(1, ("N" + std::to_string(nQueued)).c_str()));

    // Fill the global heap so that the queue cannot grow.
    std::vector<HGLOBAL> fillers;
    // Each size is allocated until it is refused and only then halved, so the smaller blocks fill
    // what the larger ones left over.
    for (DWORD dwSize = 1UL << 20; dwSize >= 16; dwSize /= 2)
        while (HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, dwSize))
            fillers.push_back(h);
    ASSERT_FALSE(fillers.empty());

    // Stops at the first refusal, so nQueued counts only accepted names and a single IDS_NOALLOC
    // is expected.
    while (nQueued < 1000 && SetFoundFileName(1, ("N" + std::to_string(nQueued)).c_str()))
        ++nQueued;
    // Freed before the next assertion, which would leave the test with the heap still full if it
    // failed.
    for (HGLOBAL h : fillers)
        GlobalFree(h);

    ASSERT_LT(nQueued, 1000) << "the heap never ran full";
    EXPECT_EQ(ShownMessages(), std::vector<WORD>{IDS_NOALLOC});
    Names names = Drain(1);
    ASSERT_EQ((int)names.size(), nQueued);
    for (int i = 0; i < nQueued; ++i)
        EXPECT_EQ(names[i], "N" + std::to_string(i));

    // And it grows again once there is room.
    EXPECT_TRUE(SetFoundFileName(1, "again"));
    EXPECT_STREQ(GetFoundFileName(1), "again");
}

} // namespace
