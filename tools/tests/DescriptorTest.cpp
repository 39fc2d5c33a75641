// Descriptor decoding, on hand-made bytes and against the processor itself: Linux installs LDT
// descriptors for a process (modify_ldt), hands their raw bytes back, and LSL returns the limit
// the processor computes from them.
#include "pagetables.h"

#include <asm/ldt.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Bytes stand in memory order, byte 0 first, as the decoder indexes them; base and limit are the
// values the two functions must give.
struct DescriptorCase {
    BYTE bytes[8];
    DWORD base;
    DWORD limit;
};

TEST(Descriptor, DecodesBaseAndLimitFromItsBytes)
{
    // The first two rows differ only in bit 7 of byte 6. Both hold the raw limit 0x01000: with
    // 0x40 it stays 0x1000, with 0xC0 it becomes (0x1000 << 12) | 0xFFF = 0x01000FFF.
    const DescriptorCase cases[] = {
        {{0x00, 0x10, 0x00, 0x00, 0x12, 0x92, 0x40, 0x80}, 0x80120000, 0x00001000},
        {{0x00, 0x10, 0x00, 0x00, 0x12, 0x92, 0xC0, 0x80}, 0x80120000, 0x01000FFF},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x92, 0x80, 0x00}, 0x00000000, 0x00000FFF}, // page units, raw 0
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x92, 0x8F, 0xFF}, 0xFFFFFFFF, 0xFFFFFFFF},
        {{0xFF, 0xFF, 0x34, 0x12, 0x56, 0xFF, 0x7F, 0x78}, 0x78561234, 0x000FFFFF}, // bits 6..4 ignored
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x00000000, 0x00000000},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.base << " " << c.limit);
        EXPECT_EQ(DescriptorBase(c.bytes), c.base);
        EXPECT_EQ(DescriptorLimit(c.bytes), c.limit);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// LSL sets the zero flag when the selector is valid and visible at this privilege, and setz saves
// that at once in bOk. The limit arrives already scaled to bytes, so it compares directly with
// DescriptorLimit.
bool Lsl(WORD wSelector, DWORD& dwLimit)
{
    DWORD dwResult = 0;
    unsigned char bOk = 0;
    asm volatile("lsl %k2, %0\n\tsetz %1" : "=r"(dwResult), "=q"(bOk) : "r"((DWORD)wSelector) : "cc");
    dwLimit = dwResult;
    return bOk != 0;
}

TEST(Descriptor, AgreesWithTheProcessorOnRandomLdtDescriptors)
{
    // A fixed seed gives the same descriptors on each run, so a failure can be repeated.
    std::mt19937 rng(20261222);
    int nChecked = 0;
    for (int i = 0; i < 200; ++i) {
        user_desc ud{};
        // Entries 1 to 16. The table read back has 17 slots and the clearing loop runs over the
        // same range, so all three must change together.
        ud.entry_number = 1 + rng() % 16;
        ud.base_addr = rng();
        // The limit field has 20 bits; limit_in_pages decides whether it counts bytes or 4096-byte
        // units.
        ud.limit = rng() & 0xFFFFF;
        ud.seg_32bit = 1;
        ud.contents = 0;          // data
        ud.read_exec_only = 0;
        ud.limit_in_pages = rng() & 1;
        ud.seg_not_present = 0;
        ud.useable = rng() & 1;
        if (syscall(SYS_modify_ldt, 1, &ud, sizeof ud) != 0) {
            // A refusal of the first call means the host does not offer modify_ldt, which is no
            // fault of the decoder; a refusal after a success fails the test.
            if (nChecked == 0)
                GTEST_SKIP() << "modify_ldt refused: " << std::strerror(errno);
            FAIL() << "modify_ldt refused after " << nChecked << " descriptors";
        }

        // The raw bytes as the processor holds them.
        BYTE table[17 * 8] = {};
        long cb = syscall(SYS_modify_ldt, 0, table, sizeof table);
        ASSERT_GE(cb, (long)(ud.entry_number + 1) * 8);
        const BYTE* pDesc = table + ud.entry_number * 8;

        DWORD dwLimit = 0;
        // Index, then 4 for the LDT, then privilege level 3: entry 5 gives 0x28 | 4 | 3 = 0x2F.
        WORD wSelector = WORD(ud.entry_number << 3 | 4 | 3);
        ASSERT_TRUE(Lsl(wSelector, dwLimit)) << "LSL refused selector " << wSelector;

        SCOPED_TRACE(testing::Message() << std::hex << "base " << ud.base_addr << " limit " << ud.limit
                                        << " pages " << ud.limit_in_pages);
        EXPECT_EQ(DescriptorLimit(pDesc), dwLimit);
        EXPECT_EQ(DescriptorBase(pDesc), (DWORD)ud.base_addr);
        ++nChecked;
    }
    // Leave the LDT as we found it.
    for (unsigned n = 1; n <= 16; ++n) {
        // Base 0 and limit 0 with these two flags set is the form that asks modify_ldt to clear an
        // entry.
        user_desc empty{};
        empty.entry_number = n;
        empty.read_exec_only = 1;
        empty.seg_not_present = 1;
        syscall(SYS_modify_ldt, 1, &empty, sizeof empty);
    }
}
#endif

} // namespace
