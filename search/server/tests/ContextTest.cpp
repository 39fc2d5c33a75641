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
