/*
 * Checks the lstr string calls: copying, joining, length, bounded copying and comparison with and
 * without case.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

TEST(Strings, CopyConcatenateAndMeasure)
{
    char buf[16];
    EXPECT_EQ(lstrcpy(buf, "abc"), buf);
    EXPECT_STREQ(lstrcat(buf, "def"), "abcdef");
    EXPECT_EQ(lstrlen(buf), 6);
    EXPECT_EQ(lstrlen(NULL), 0);

    char small[8];
    std::memset(small, 'Z', sizeof small);
    // The count of 4 includes the closing zero, so three characters are copied and small[4] stays
    // as it was.
    lstrcpyn(small, "0123456789", 4);
    EXPECT_STREQ(small, "012");
    EXPECT_EQ(small[4], 'Z');
}

TEST(Strings, ComparisonsAndCaseFolding)
{
    // Bytes 0xD7 and 0xF7 differ by 0x20, as a capital and its small letter do, yet must not fold
    // together.
    struct Case {
        const char *a, *b;
        int cmp, cmpi; // signs
    } cases[] = {
        {"abc", "abc", 0, 0},     {"ABC", "abc", -1, 0}, {"abc", "abd", -1, -1},
        {"abcd", "abc", 1, 1},    {"", "a", -1, -1},     {"\xC9t\xE9", "\xE9T\xC9", -1, 0},
        {"x\xD7", "x\xF7", -1, -1}, {"Z", "a", -1, 1},
    };
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(lstrcmp(c.a, c.b)), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(sign(lstrcmpi(c.a, c.b)), c.cmpi) << c.a << " " << c.b;
        EXPECT_EQ(sign(lstrcmpi(c.b, c.a)), -c.cmpi) << c.a << " " << c.b;
    }
}
