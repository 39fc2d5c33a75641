/*
 * Checks the selector calls against the machine's descriptor tables. Two tests point a spare
 * selector at the GDT or the LDT and read the table through a far pointer, comparing it with what
 * the machine or the Get calls report. Others cover limit rounding, handles that refuse changes
 * and pointers with no selector. They share one machine, so a test frees the selectors and blocks
 * it makes.
 */
#include <windows.h>

#include "KernelEnvironment.h"
#include "win16/vmm/Machine.h"

#include <cstring>

namespace {
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new KernelEnvironment);
}

TEST(Selectors, AWindowOnTheGdtReadsTheTableItself)
{
    auto& m = win16::vmm::Machine::current();
    UINT sel = AllocSelector(GetDataSelector());
    ASSERT_NE(sel, 0u);
    EXPECT_EQ(sel & 7, 7u); // LDT, ring 3
    auto gdtr = m.gdtr();
    EXPECT_EQ(SetSelectorBase(sel, gdtr.base), sel);
    SetSelectorLimit(sel, DWORD(gdtr.limit));
    EXPECT_EQ(GetSelectorBase(sel), gdtr.base);
    EXPECT_EQ(GetSelectorLimit(sel), DWORD(gdtr.limit));

    LPBYTE window = (LPBYTE)MAKELP(sel, 0);
    ASSERT_NE(window, nullptr);
    uint8_t expected[16];
    // The expected bytes are fetched by physical address, without the selector, so the comparison
    // sets two separate routes to the table side by side.
    ASSERT_TRUE(m.read_physical(*m.linear_to_physical(gdtr.base), expected, 16));
    EXPECT_EQ(0, std::memcmp(window, expected, 16));
    EXPECT_EQ(SELECTOROF(window), sel);
    EXPECT_EQ(SELECTOROF(window + 0x20), sel);
    EXPECT_EQ(OFFSETOF(window + 0x20), 0x20);
    LPBYTE inner = (LPBYTE)MAKELP(sel, 0x18);
    EXPECT_EQ(inner, window + 0x18);
    EXPECT_EQ(SELECTOROF(inner), sel);

    // Success returns 0 and failure returns the selector itself, so the second call shows that it
    // is no longer allocated.
    EXPECT_EQ(FreeSelector(sel), 0u);
    EXPECT_EQ(FreeSelector(sel), sel);
    EXPECT_EQ(GetSelectorBase(sel), 0u);
    EXPECT_EQ(MAKELP(sel, 0), nullptr);
}

TEST(Selectors, LimitsAboveOneMegabyteUsePageGranularity)
{
    UINT sel = AllocSelector(0);
    ASSERT_NE(sel, 0u);
    for (DWORD limit : {0u, 0xFFFu, 0xFFFFFu, 0x00200FFFu, 0xFFFFFFFFu}) {
        SetSelectorLimit(sel, limit);
        EXPECT_EQ(GetSelectorLimit(sel), limit);
    }
    // Above 0xFFFFF the limit is kept in 4096-byte pages: 0x00200000 >> 12 is 0x200, which reads
    // back as 0x200 << 12 with the low 12 bits set. The larger values in the loop already end in
    // FFF, so they come back unchanged.
    SetSelectorLimit(sel, 0x00200000);
    EXPECT_EQ(GetSelectorLimit(sel), 0x00200FFFu);
    FreeSelector(sel);
}

TEST(Selectors, ABlockHandleKeepsTheDescriptorTheHeapGaveIt)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 64);
    DWORD base = GetSelectorBase(h);
    // A block's handle is refused: the base call returns 0, and the limit stays 63, the last
    // offset of 64 bytes.
    EXPECT_EQ(SetSelectorBase(h, 0x1000), 0u);
    SetSelectorLimit(h, 0xFFFF);
    EXPECT_EQ(GetSelectorBase(h), base);
    EXPECT_EQ(GetSelectorLimit(h), 63u);
    EXPECT_EQ(FreeSelector(h), UINT(h));
    EXPECT_EQ(GlobalFree(h), 0);

    // Selectors of the GDT are read as well; a selector beyond its table is not.
    auto& m = win16::vmm::Machine::current();
    EXPECT_EQ(GetSelectorBase(m.ldtr()), m.ldt().base);
    EXPECT_EQ(GetSelectorLimit(m.ldtr()), 0xFFFFu);
    EXPECT_EQ(GetSelectorLimit(0xFFF8), 0u);
    EXPECT_EQ(AllocSelector(0xFFF8), 0u);
}

TEST(Selectors, PointersOutsideTheMachineHaveNoSelector)
{
    int local = 0;
    EXPECT_EQ(SELECTOROF(&local), 0);
    EXPECT_EQ(OFFSETOF(&local), 0);
    EXPECT_EQ(SELECTOROF(NULL), 0);
    // Freed, a block's pointer no longer names its old handle.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4096);
    LPVOID p = GlobalLock(h);
    ASSERT_EQ(SELECTOROF(p), h);
    GlobalUnlock(h);
    GlobalFree(h);
    EXPECT_NE(SELECTOROF(p), h);
}

TEST(System, EnhancedModeOnA386ByDefault)
{
    EXPECT_EQ(GetWinFlags(), DWORD(WF_PMODE | WF_CPU386 | WF_ENHANCED));
}

TEST(Selectors, AWindowOnTheLdtShowsEachHandlesDescriptor)
{
    auto& m = win16::vmm::Machine::current();
    auto ldt = m.ldt();
    UINT window = AllocSelector(GetDataSelector());
    SetSelectorBase(window, ldt.base);
    SetSelectorLimit(window, ldt.limit);
    const BYTE* table = (const BYTE*)MAKELP(window, 0);
    ASSERT_NE(table, nullptr);
    HGLOBAL blocks[] = {GlobalAlloc(GMEM_FIXED, 256), GlobalAlloc(GMEM_MOVEABLE, 70000),
                        GlobalAlloc(GMEM_MOVEABLE, 0)};
    for (HGLOBAL h : blocks) {
        ASSERT_NE(h, 0);
        // Clearing the low three bits, table and ring, leaves the index times 8, which is the
        // descriptor's byte offset: handle 0x010F gives 0x0108, entry 33.
        auto d = win16::vmm::Descriptor::decode(table + (h & 0xFFF8));
        EXPECT_EQ(d.base, GetSelectorBase(h));
        EXPECT_EQ(d.limit, GetSelectorLimit(h));
        EXPECT_EQ(d.present(), GlobalLock(h) != NULL);
        GlobalFree(h);
    }
    FreeSelector(window);
}
