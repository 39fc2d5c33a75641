#include <gtest/gtest.h>

#include "ferretsv.h"

#include <string>

namespace {

struct FindCase {
    const char* left;
    const char* right;
    int at; // index of the match, -1 for none
};

class Lstristr : public ::testing::TestWithParam<FindCase> {};

TEST_P(Lstristr, FindsTheFirstPlace)
{
    const FindCase& c = GetParam();
    LPSTR lpsz = lstristr(c.left, c.right);
    if (c.at < 0)
        EXPECT_EQ(lpsz, nullptr) << c.left << " / " << c.right;
    else
        EXPECT_EQ(lpsz, c.left + c.at) << c.left << " / " << c.right;
}

INSTANTIATE_TEST_SUITE_P(Cases, Lstristr, ::testing::Values(
    FindCase{"hello world", "world", 6},
    FindCase{"HELLO WORLD", "world", 6},
    FindCase{"hello world", "WoRlD", 6},
    FindCase{"wor world", "world", 4},
    FindCase{"worl", "world", -1},            // the text ends first
    FindCase{"", "a", -1},
    FindCase{"abc", "", 0},                   // the empty text at the first position
    FindCase{"", "", -1},
    FindCase{"x[y", "X{Y", -1},               // '[' and '{' differ by 0x20 but are no letters
    FindCase{"x@y", "X`Y", -1},
    FindCase{"caf\xc9", "CAF\xe9", -1},       // accented letters match only themselves
    FindCase{"caf\xe9!", "CAF\xe9", 0},
    FindCase{"a\xff" "b", "\xff" "B", 1},
    FindCase{"aAaA", "AA", 0},
    FindCase{"xxaaab", "aab", 3},             // a false start before the match
    FindCase{"Zebra zz", "ZZ", 6},
    FindCase{"1234", "34", 2}));

TEST(Lstristr, OverlappingOccurrencesAreEachFound)
{
    const char* szText = "aaaa";
    int nFound = 0;
    for (LPCSTR lpsz = szText; (lpsz = lstristr(lpsz, "AA")) != nullptr; ++lpsz)
        ++nFound;
    EXPECT_EQ(nFound, 3);
}

TEST(Lstristr, NothingBehindTheZeroByteIsSearched)
{
    char szChunk[] = "abc\0needle";
    EXPECT_EQ(lstristr(szChunk, "needle"), nullptr);
}

TEST(Lstrnicmp, FoldsOnlyAToZ)
{
    struct {
        const char* a;
        const char* b;
        WORD count;
        bool equal;
    } rows[] = {
        {"ABC", "abc", 3, true},
        {"ABCd", "abcE", 3, true},   // only the counted characters
        {"ABCd", "abcE", 4, false},
        {"ab", "abc", 3, false},     // one ends first
        {"", "", 0, true},
        {"x", "y", 0, true},
        {"\xc0", "\xe0", 1, false},
        {"[", "{", 1, false},
    };
    for (auto& r : rows)
        EXPECT_EQ(lstrnicmp(r.a, r.b, r.count) == 0, r.equal) << r.a << " / " << r.b << " " << r.count;
    EXPECT_LT(lstrnicmp("a", "b", 1), 0);
    EXPECT_GT(lstrnicmp("B", "a", 1), 0);
    // Bytes of 0x80 and above compare as signed values.
    EXPECT_LT(lstrnicmp("\x80", "a", 1), 0);
}

} // namespace
