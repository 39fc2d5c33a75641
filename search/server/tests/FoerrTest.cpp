/*
 * Checks the texts that OPENFILEERRORMSG gives for error codes. One test compares chosen codes,
 * including those at the edges of the gaps, with their exact texts. The other walks 0 to 88 and
 * checks which codes fall back to "Undefined error" and how long the longest text is.
 */
#include <gtest/gtest.h>

#include "foerr.h"

#include <cstring>
#include <string>

namespace {

TEST(OpenFileErrorText, KnownAndUnknownCodes)
{
    struct {
        WORD code;
        const char* text;
    } rows[] = {
        {0, "No error"},
        {2, "File not found"},
        {5, "Access denied"},
        {13, "Invalid data"},
        {15, "Invalid drive"},
        {32, "Sharing violation"},
        {36, "Sharing buffer exceeded"},
        {50, "Not supported"},
        {72, "Redirection paused"},
        {80, "File exists"},
        {88, "Net write fault"},
        {14, "Undefined error"},
        {37, "Undefined error"},
        {49, "Undefined error"},
        {73, "Undefined error"},
        {79, "Undefined error"},
        {89, "Undefined error"},
        {100, "Undefined error"},
        {0xFFFF, "Undefined error"},
    };
    for (auto& r : rows)
        EXPECT_STREQ(OPENFILEERRORMSG(r.code), r.text) << r.code;
}

TEST(OpenFileErrorText, EveryCodeOfTheRangesHasAText)
{
    size_t nLongest = 0;
    for (WORD w = 0; w <= 88; ++w) {
        // A text added for a code in one of these gaps fails the comparison below until the gap is
        // narrowed here too.
        bool bGap = w == 14 || (w >= 37 && w <= 49) || (w >= 73 && w <= 79);
        std::string sText = OPENFILEERRORMSG(w);
        EXPECT_EQ(sText == "Undefined error", bGap) << w;
        nLongest = std::max(nLongest, sText.size());
    }
    EXPECT_EQ(nLongest, 30u); // "File control block unavailable"
}

} // namespace
