// The message catalogue as both programs carry it (the shared script, built into this test).

#include <gtest/gtest.h>

#include "ferret/common.h"
#include <string>

namespace {

// One row of the table: a string id and the exact text GetErrorMsgText must give for it.
struct MessageCase {
    WORD id;
    const char* text;
};

class Catalogue : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Catalogue, LoadsTheTextOrTheFallback)
{
    // The returned pointer is szString itself, which the next call overwrites, so the text is
    // compared at once.
    EXPECT_STREQ(GetErrorMsgText(GetParam().id), GetParam().text) << GetParam().id;
}

// The fallback rows sit just outside the two id ranges: 999 and 1020 around 1000 to 1019, 16383
// (0x3FFF) and 16402 (0x4012) around 0x4000 to 0x4011.
INSTANTIATE_TEST_SUITE_P(Ids, Catalogue, ::testing::Values(
    MessageCase{1000, "Unknown error."},
    MessageCase{1003, "When \"Continuous Searches\" is checked, you must supply a \"Search Delay\" value."},
    MessageCase{1006, "Couldn't open '%s' (%s)."},
    MessageCase{1014, "Other than the System topic, this server supports the following topics (which are returned to a client within a tab-delimited list):\n%s"},
    MessageCase{1019, "The path \"%s\" is invalid.  Please enter another path."},
    MessageCase{16384, "A synchronous transaction attempt has timed out (DMLERR_ADVACKTIMEOUT)."},
    MessageCase{16394, "A connection attempt was not acknowledged."},
    MessageCase{16399, "A system failure occurred within the DDEML."},
    MessageCase{16401, "An invalid transaction ID was passed to the DDEML."},
    // Ids without a text fall back to "Unknown error."
    MessageCase{0, "Unknown error."},
    MessageCase{999, "Unknown error."},
    MessageCase{1020, "Unknown error."},
    MessageCase{16383, "Unknown error."},
    MessageCase{16402, "Unknown error."}));

TEST(CatalogueRanges, EveryOwnAndDdemlIdHasItsText)
{
    // Starts at 1001 because 1000 is the fallback text itself and would fail the comparison.
    for (WORD id = 1001; id <= 1019; ++id)
        EXPECT_STRNE(GetErrorMsgText(id), "Unknown error.") << id;
    for (WORD id = 0x4000; id <= 0x4011; ++id)
        EXPECT_STRNE(GetErrorMsgText(id), "Unknown error.") << id;
}

TEST(CatalogueRanges, LongestTextFitsTheBuffer)
{
    std::string sText = GetErrorMsgText(1018);
    EXPECT_EQ(sText.substr(0, 45), "This server supports the following format num");
    // LoadString cuts a text too long for cbString, so the closing format mark survives only if
    // the whole text fitted.
    EXPECT_EQ(sText.substr(sText.size() - 3), "\n%s");
}

} // namespace
