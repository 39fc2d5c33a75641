#include "globals.h"

namespace {

TEST(ConvContext, ComparesFlagsCodePageAndSecurityOnly)
{
    struct {
        CONVCONTEXT cc;
        BOOL match;
    } rows[] = {
        {{16, 0, 0, CP_WINANSI, 0, 0}, TRUE},
        {{0, 0, 49, CP_WINANSI, 1033, 0}, TRUE}, // cb, country and language are not compared
        {{16, 0, 0, 437, 0, 0}, FALSE},
        {{16, 1, 0, CP_WINANSI, 0, 0}, FALSE},
        {{16, 0, 0, CP_WINANSI, 0, 1}, FALSE},
    };
    for (auto& r : rows)
        EXPECT_EQ(IsMatchingConvContext(&r.cc), r.match) << r.cc.iCodePage << " " << r.cc.wFlags;

    // No context at all is taken while ours has no security and the ANSI code page.
    EXPECT_TRUE(IsMatchingConvContext(NULL));
    CONVCONTEXT ccSaved = ccInfo;
    ccInfo.dwSecurity = 5;
    EXPECT_FALSE(IsMatchingConvContext(NULL));
    ccInfo = ccSaved;
}

} // namespace

namespace {

// The configuration text: fields split at runs of spaces, each number after leading blanks.
TEST(ConfigureText, SplitsFlagsDelayAndPath)
{
    struct {
        const char* text;
        WORD flags;
        WORD delay;
        const char* path;
    } rows[] = {
        {"3 10 C:\\DOCS", 3, 10, "C:\\DOCS"},
        {"  1   5   C:\\X  trailing", 1, 5, "C:\\X"},
        {"\t1 \t7 C:\\TAB", 1, 7, "C:\\TAB"},  // a tab before a number is a blank
        {" \t 2 +4 C:\\", 2, 4, "C:\\"},
        {"-1 -2 P", 0xFFFF, 0xFFFE, "P"},     // kept in 16 bits
        {"65537 70000", 1, 4464, ""},
        {"1 2", 1, 2, ""},                     // no path: the empty one
        {"x1 2z C:\\A", 0, 2, "C:\\A"},        // the digits of a field only at its start
        {"", 0, 0, ""},
    };
    for (auto& r : rows) {
        char szText[64];
        lstrcpy(szText, r.text);
        WORD wFlags = 99, wDelay = 99;
        LPSTR lpszPath = NULL;
        ReadConfigureText(szText, &wFlags, &wDelay, &lpszPath);
        EXPECT_EQ(wFlags, r.flags) << r.text;
        EXPECT_EQ(wDelay, r.delay) << r.text;
        ASSERT_NE(lpszPath, nullptr) << r.text;
        EXPECT_STREQ(lpszPath, r.path) << r.text;
    }
}

} // namespace
