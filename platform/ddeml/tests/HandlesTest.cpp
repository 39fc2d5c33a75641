// String and data handles of one instance, and the error word.
#include "Support.h"

#include <cstring>

using namespace ddetest;

namespace {

// Checks the string handles, data handles and error word of a client-only instance that each
// fixture test gets anew. The steps within a test build on one another: reference counts, data
// sizes and the pending error carry over, so a call put in between can change what later lines
// expect. Errors are read right after the refusal they belong to, because reading clears them. The
// last test needs no instance and pins the byte layout of the conversation records.
class Handles : public ::testing::Test {
protected:
    // Declared before the instance, so the prefix exists before the instance starts and outlasts
    // its teardown.
    win16::testing::TempPrefix prefix;
    Local inst{APPCMD_CLIENTONLY};
};

TEST_F(Handles, OneHandlePerNameWhateverItsCapitals)
{
    HSZ a = DdeCreateStringHandle(inst.id(), "Ferret Server", CP_WINANSI);
    HSZ b = DdeCreateStringHandle(inst.id(), "FERRET server", CP_WINANSI);
    HSZ c = DdeCreateStringHandle(inst.id(), "Other", CP_WINANSI);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(DdeCmpStringHandles(a, b), 0);
    EXPECT_NE(DdeCmpStringHandles(a, c), 0);
    // Which name sorts first is left open; only the swapped comparison must give the opposite
    // sign.
    EXPECT_EQ(DdeCmpStringHandles(a, c), -DdeCmpStringHandles(c, a));

    // The first spelling is the one kept; the size comes without a buffer.
    EXPECT_EQ(DdeQueryString(inst.id(), b, nullptr, 0, CP_WINANSI), 13u);
    char small[6];
    // Six bytes hold five characters and the closing zero, and the zero is not counted in the
    // result.
    EXPECT_EQ(DdeQueryString(inst.id(), b, small, sizeof small, CP_WINANSI), 5u);
    EXPECT_STREQ(small, "Ferre");

    // Two creations and a keep: three frees before the handle goes.
    EXPECT_TRUE(DdeKeepStringHandle(inst.id(), a));
    EXPECT_TRUE(DdeFreeStringHandle(inst.id(), a));
    EXPECT_TRUE(DdeFreeStringHandle(inst.id(), a));
    // Two of the three references are gone, and the last one still keeps the name readable.
    EXPECT_EQ(inst.text(a), "Ferret Server");
    EXPECT_TRUE(DdeFreeStringHandle(inst.id(), a));
    EXPECT_FALSE(DdeFreeStringHandle(inst.id(), a));
    EXPECT_EQ(DdeGetLastError(inst.id()), (UINT)DMLERR_INVALIDPARAMETER);
    EXPECT_EQ(DdeGetLastError(inst.id()), (UINT)DMLERR_NO_ERROR); // cleared when read
    EXPECT_TRUE(DdeFreeStringHandle(inst.id(), c));
}

TEST_F(Handles, BadNamesAndInstancesAreRefused)
{
    EXPECT_EQ(DdeCreateStringHandle(inst.id(), "", CP_WINANSI), 0u);
    EXPECT_EQ(DdeGetLastError(inst.id()), (UINT)DMLERR_INVALIDPARAMETER);
    // The desktop tests get a handle for a name of 255 characters, so 256 is the first length
    // refused.
    EXPECT_EQ(DdeCreateStringHandle(inst.id(), std::string(256, 'x').c_str(), CP_WINANSI), 0u);
    EXPECT_EQ(DdeCreateStringHandle(inst.id(), nullptr, CP_WINANSI), 0u);
    EXPECT_EQ(DdeCreateStringHandle(inst.id() + 100, "x", CP_WINANSI), 0u);
    EXPECT_EQ(DdeGetLastError(inst.id() + 100), (UINT)DMLERR_DLL_NOT_INITIALIZED);
    // A client-only instance registers no service.
    HSZ name = inst.hsz("Name");
    EXPECT_EQ(DdeNameService(inst.id(), name, 0, DNS_REGISTER), 0u);
    EXPECT_EQ(DdeGetLastError(inst.id()), (UINT)DMLERR_DLL_USAGE);
}

TEST_F(Handles, DataGrowsWhenAddedPastTheEnd)
{
    // The wildcard answer of a server: no source, 8 bytes, then pairs added one after the other.
    HDDEDATA h = DdeCreateDataHandle(inst.id(), nullptr, 8, 0, 0, 0, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), 8u);
    HSZPAIR pairs[3] = {{1, 2}, {3, 4}, {0, 0}};
    for (int i = 0; i < 3; ++i) {
        // The handle is taken anew from each call, since adding may return a different one. The
        // offsets are 0, 8 and 16: the first pair fills the original 8 bytes, the next two grow
        // the data to 16 and then 24.
        h = DdeAddData(h, &pairs[i], sizeof(HSZPAIR), i * sizeof(HSZPAIR));
        ASSERT_NE(h, 0u);
    }
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), 24u);
    HSZPAIR back[3];
    EXPECT_EQ(DdeGetData(h, back, sizeof back, 0), 24u);
    EXPECT_EQ(std::memcmp(back, pairs, sizeof back), 0);

    // Offsets and short buffers: the count copied.
    DWORD second[2];
    EXPECT_EQ(DdeGetData(h, second, sizeof second, 8), 8u);
    EXPECT_EQ(second[0], 3u);
    // Only 24 - 20 = 4 bytes remain, so the 8-byte buffer is enough although 100 are asked for.
    EXPECT_EQ(DdeGetData(h, second, 100, 20), 4u);
    EXPECT_EQ(DdeGetData(h, second, 4, 25), 0u);
    EXPECT_EQ(DdeGetLastError(inst.id()), (UINT)DMLERR_INVALIDPARAMETER);

    DWORD size = 0;
    LPBYTE p = DdeAccessData(h, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 24u);
    // Byte 8 is the low byte of the second pair's first handle, 3 in little-endian order.
    EXPECT_EQ(p[8], 3);
    EXPECT_TRUE(DdeUnaccessData(h));
    EXPECT_TRUE(DdeFreeDataHandle(h));
    EXPECT_FALSE(DdeFreeDataHandle(h));
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), 0u);
    EXPECT_EQ(DdeAccessData(h, &size), nullptr);
}

TEST_F(Handles, TextDataCarriesItsZeroAndAnOffsetIntoTheSource)
{
    const char text[] = "xxHello";
    // Skipping 2 of the literal's 8 bytes leaves 6: "Hello" and its zero.
    HDDEDATA h = DdeCreateDataHandle(inst.id(), (LPVOID)text, 6, 2, 0, CF_TEXT, 0);
    EXPECT_EQ(data_text(h), std::string("Hello\0", 6));
    HDDEDATA empty = DdeCreateDataHandle(inst.id(), nullptr, 0, 0, 0, CF_TEXT, 0);
    ASSERT_NE(empty, 0u);
    // Zero is the true size here, not a failure: the handle itself is valid.
    EXPECT_EQ(DdeGetData(empty, nullptr, 0, 0), 0u);
    EXPECT_EQ(DdeCreateDataHandle(inst.id(), nullptr, 1, 0, 0, CF_TEXT, 0x100), 0u); // unknown flag
    DdeFreeDataHandle(h);
    DdeFreeDataHandle(empty);
}

TEST_F(Handles, UninitializeFreesTheInstancesHandles)
{
    // Must start at zero, which asks DdeInitialize for a new instance rather than a change to an
    // existing one.
    DWORD other = 0;
    ASSERT_EQ(DdeInitialize(&other, [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) -> HDDEDATA { return 0; },
                            APPCMD_CLIENTONLY, 0),
              (UINT)DMLERR_NO_ERROR);
    HDDEDATA h = DdeCreateDataHandle(other, (LPVOID)"abc", 4, 0, 0, CF_TEXT, 0);
    HSZ s = DdeCreateStringHandle(other, "Only Mine", CP_WINANSI);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(DdeUninitialize(other));
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), 0u);
    // Asked through the instance that is still alive, so the zero comes from the name being gone
    // and not from a dead instance id.
    EXPECT_EQ(DdeQueryString(inst.id(), s, nullptr, 0, CP_WINANSI), 0u);
    EXPECT_FALSE(DdeUninitialize(other));
}

TEST(ConvInfoLayout, MatchesTheSixteenBitRecord)
{
    EXPECT_EQ(sizeof(CONVINFO), 58u);
    EXPECT_EQ(offsetof(CONVINFO, wFmt), 28u);
    // 38 is no multiple of 4, so the record must be packed: natural alignment would move this
    // field to 40. The 16-byte context at 42 then ends at 58, the full size.
    EXPECT_EQ(offsetof(CONVINFO, hConvList), 38u);
    EXPECT_EQ(offsetof(CONVINFO, ConvCtxt), 42u);
    EXPECT_EQ(offsetof(CONVCONTEXT, iCodePage), 6u);
    EXPECT_EQ(offsetof(CONVCONTEXT, dwSecurity), 12u);
}

} // namespace
