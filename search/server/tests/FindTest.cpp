#include "SearchFixture.h"

#include <algorithm>

namespace {

using Names = std::vector<std::string>;

Names Sorted(Names v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(SearchTest, SearchTextRules)
{
    struct {
        const char* text;
        BOOL taken;
    } rows[] = {
        {"x", TRUE},
        {"0123456789012345678901234567890", TRUE},   // 31
        {"01234567890123456789012345678901", FALSE}, // 32
        {"", FALSE},                                 // our choice: the empty text is refused
    };
    for (auto& r : rows) {
        ResetSearch(RS_STRINGS);
        EXPECT_EQ(SetSearchString(1, r.text), r.taken) << "'" << r.text << "'";
    }

    // Eight slots for all conversations; the same text twice takes two.
    ResetSearch(RS_STRINGS);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(SetSearchString((HCONV)(1 + i % 2), "same")) << i;
    EXPECT_FALSE(SetSearchString(3, "ninth"));
    ResetSearch(RS_STRINGS);
    EXPECT_TRUE(SetSearchString(3, "ninth"));
}

// The configured path, how it is stored and what the found names look like.
struct PathCase {
    const char* configured; // relative to the test's folder; "%" stands for C:\<folder>
    std::vector<const char*> expected; // full names with "%" likewise
};

class SearchPaths : public SearchTest, public ::testing::WithParamInterface<PathCase> {
protected:
    std::string expand(const std::string& s) const
    {
        std::string out;
        for (char c : s)
            out += c == '%' ? dos() : std::string(1, c);
        return out;
    }
};

TEST_P(SearchPaths, ComposesTheFullNames)
{
    write("A.TXT", "needle");
    write("B.DOC", "needle");
    write("C.TXT", "nothing");
    write("SUB/D.TXT", "needle"); // no descent into subdirectories
    Configure(0, 0, expand(GetParam().configured));
    ASSERT_TRUE(Find(5, "NEEDLE"));
    RunPass();
    Names expected;
    for (const char* e : GetParam().expected)
        expected.push_back(expand(e));
    EXPECT_EQ(Sorted(Drain(5)), Sorted(expected)) << GetParam().configured;
}

INSTANTIATE_TEST_SUITE_P(Paths, SearchPaths, ::testing::Values(
    PathCase{"%", {"%\\A.TXT", "%\\B.DOC"}},
    PathCase{"%\\", {"%\\A.TXT", "%\\B.DOC"}},
    PathCase{"%\\*.TXT", {"%\\A.TXT"}},
    PathCase{"%\\?.DOC", {"%\\B.DOC"}},
    PathCase{"%\\A.TXT", {"%\\A.TXT"}},
    PathCase{"%\\NOWHERE\\*.*", {}},
    PathCase{"%\\NOWHERE", {}}));

TEST_F(SearchTest, ForwardSlashesGiveForwardSlashes)
{
    write("A.TXT", "needle");
    std::string sDir = "C:/" + m_folder;
    Configure(0, 0, sDir);
    ASSERT_TRUE(Find(5, "needle"));
    RunPass();
    EXPECT_EQ(Drain(5), Names{sDir + "/A.TXT"});
}

TEST_F(SearchTest, ConfiguredPathLengthLimit)
{
    ResetSearch(RS_ALL);
    EXPECT_TRUE(SetSearchInfo(0, 0, std::string(127, 'A').c_str()));
    EXPECT_FALSE(SetSearchInfo(0, 0, std::string(128, 'A').c_str()));
}

// A directory at the drive's root whose DOS path has nLength characters, holding ABCDEFGH.TXT.
static std::string MakeDeepDirectory(const std::filesystem::path& drive, size_t nLength, const char* pszFirst)
{
    std::string sFirst = pszFirst;
    if ((nLength - 3 - sFirst.size()) % 9 == 1)
        sFirst += 'X'; // no name of nothing at the end
    std::string sPath = "C:\\" + sFirst;
    std::filesystem::path host = drive / sFirst;
    for (int i = 0; sPath.size() < nLength; ++i) {
        std::string sName(std::min<size_t>(8, nLength - sPath.size() - 1), (char)('A' + i));
        sPath += "\\" + sName;
        host /= sName;
    }
    std::filesystem::create_directories(host);
    std::ofstream(host / "ABCDEFGH.TXT") << "a needle here";
    return sPath;
}

// A directory is taken only when every name in it can be opened: its prefix and a 12-character
// DOS name within the 127 characters of a DOS path. Longer ones are refused at the Configure,
// never searched file by file into "Path not found" boxes or nothing.
TEST_F(SearchTest, DirectoriesWhoseFullNamesWouldNotFitAreRefused)
{
    struct {
        size_t length;      // of the directory's DOS path
        const char* suffix; // written behind it
        BOOL taken;
    } rows[] = {
        {114, "", TRUE},        // 114 + separator + 12 = 127
        {114, "\\", TRUE},
        {115, "", FALSE},
        {127, "", FALSE},
        {114, "\\*.TXT", TRUE},
        {115, "\\*.*", FALSE},  // a 121-character pattern
        {115, "\\A.TXT", FALSE},
    };
    int n = 0;
    for (auto& r : rows) {
        std::string sDir = MakeDeepDirectory(drive_c(), r.length, ("L" + std::to_string(++n)).c_str());
        ASSERT_EQ(sDir.size(), r.length);
        std::string sPath = sDir + r.suffix;
        ResetSearch(RS_ALL);
        ASSERT_TRUE(SetSearchInfo(1, 5, "C:\\KEPT"));
        EXPECT_EQ(SetSearchInfo(0, 0, sPath.c_str()), r.taken) << sPath.size() << " " << r.suffix;
        if (!r.taken)
            continue;
        ASSERT_TRUE(Find(9, "needle"));
        RunPass();
        EXPECT_EQ(Drain(9), Names{sDir + "\\ABCDEFGH.TXT"}) << sPath;
        EXPECT_TRUE(ShownMessages().empty());
    }
    // A refused path changes nothing: the search still has the path before it.
    ResetSearch(RS_ALL);
    write("A.TXT", "needle");
    ASSERT_TRUE(SetSearchInfo(0, 0, dos().c_str()));
    EXPECT_FALSE(SetSearchInfo(0, 0, MakeDeepDirectory(drive_c(), 127, "L99").c_str()));
    ASSERT_TRUE(Find(9, "needle"));
    RunPass();
    EXPECT_EQ(Drain(9), Names{dos("A.TXT")});
}

// The end of a conversation frees its texts' slots, keeping the others' in their order, and
// the names still waiting for it; the last text gone ends the pass.
TEST_F(SearchTest, AConversationsEndFreesItsSlotsAndNames)
{
    write("A.TXT", "apple pear");
    write("B.TXT", "apple pear");
    Configure(SF_CONTINUOUS, 100, dos());
    ASSERT_TRUE(Find(1, "apple"));
    ASSERT_TRUE(Find(2, "pear"));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(Find(1, "apple"));
    EXPECT_FALSE(SetSearchString(3, "ninth"));
    ASSERT_NE(DoSearch(), 0u); // the first file: names for both
    EXPECT_EQ(DDEServerCallback(XTYP_DISCONNECT, 0, 1, 0, 0, 0, 0, 0), (HDDEDATA)0);
    EXPECT_TRUE(Drain(1).empty());

    // Seven slots free again; conversation 2 goes on being searched in the running pass.
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(SetSearchString(3, "nothing")) << i;
    EXPECT_FALSE(SetSearchString(3, "ninth"));
    RunPass();
    EXPECT_EQ(Sorted(Drain(2)), (Names{dos("A.TXT"), dos("B.TXT")}));
    EXPECT_TRUE(Drain(1).empty());

    DDEServerCallback(XTYP_DISCONNECT, 0, 3, 0, 0, 0, 0, 0);
    DDEServerCallback(XTYP_DISCONNECT, 0, 2, 0, 0, 0, 0, 0);
    EXPECT_EQ(DoSearch(), 0u);
    // A new text starts a new pass from the first file, with no delay due.
    ASSERT_TRUE(Find(4, "pear"));
    RunPass();
    EXPECT_EQ(Sorted(Drain(4)), (Names{dos("A.TXT"), dos("B.TXT")}));
}

TEST_F(SearchTest, ChunkBoundariesAndTheZeroByte)
{
    std::string sStraddle(16384 - 3, 'x');
    sStraddle += "needle";                        // bytes 16381..16386: across the chunks
    write("STRADDLE.TXT", sStraddle);

    std::string sSecond(16384, 'y');
    sSecond += "..needle..";                      // wholly in the second chunk
    write("SECOND.TXT", sSecond);

    std::string sZero = "abc";
    sZero += '\0';
    sZero += "needle";                            // behind a zero byte in the first chunk
    sZero += std::string(16384, 'z');
    sZero += "needle";                            // found again in the second chunk
    write("ZERO.TXT", sZero);

    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    RunPass();
    EXPECT_EQ(Sorted(Drain(1)), Sorted(Names{dos("SECOND.TXT"), dos("ZERO.TXT")}));
}

TEST_F(SearchTest, EveryOccurrenceQueuesTheNameOverlapsIncluded)
{
    write("A.TXT", "aaaa Aa");
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "aa"));
    ASSERT_TRUE(Find(1, "AA")); // the same text again: a second slot, reported again
    ASSERT_TRUE(Find(2, "a a"));
    RunPass();
    EXPECT_EQ(Drain(1).size(), 8u); // three overlapping and one more, for each of the two slots
    EXPECT_EQ(Drain(2).size(), 1u);
}

TEST_F(SearchTest, OneStepPerChunkAndOneToCloseTheFile)
{
    write("EMPTY.TXT", "");
    write("BIG.TXT", std::string(2 * 16384 + 1, 'q'));
    write("EXACT.TXT", std::string(16384, 'q') + "needle");
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    // BIG: three chunks and the empty read; EXACT: two chunks and the empty read; EMPTY: the
    // empty read.
    EXPECT_EQ(RunPass(), 8);
    EXPECT_EQ(Drain(1), Names{dos("EXACT.TXT")});
}

// Unpaced steps until the pass ends; returns the steps that searched a chunk (a step that finds
// its file not read yet searches nothing).
static int RunUnpacedPass(int nMaxCalls = 100000)
{
    int nSteps = 0;
    for (int i = 0; i < nMaxCalls && IsSearchBusy(); ++i)
        if (DoSearch() != 0)
            ++nSteps;
    return nSteps;
}

// Unpaced, files are read ahead on helper threads up to a limit; a file that ends within what
// was read takes one step per chunk and none to close it off, and the rest of a larger file goes
// on step by step, where a short read ends it.
TEST_F(SearchTest, UnpacedFilesAreReadAheadAndAShortReadEndsThem)
{
    write("EMPTY.TXT", "");
    write("BIG.TXT", std::string(2 * 16384, 'q') + "needle");
    write("FULL.TXT", std::string(16384 - 6, 'q') + "needle"); // exactly one chunk
    write("SMALL.TXT", "a needle");
    struct {
        DWORD limit;
        int steps;
    } rows[] = {
        {1UL << 20, 6},  // BIG 3, FULL 1, SMALL 1, EMPTY 1
        {2 * 16384, 6},  // BIG: two read ahead, the short rest read by the step
        {16384, 7},      // and FULL: a full chunk read ahead, then the read that finds the end
    };
    SetUnpacedSearch(TRUE);
    for (auto& r : rows) {
        SetReadAheadLimit(r.limit);
        Configure(0, 0, dos());
        ASSERT_TRUE(Find(1, "needle"));
        EXPECT_EQ(RunUnpacedPass(), r.steps) << r.limit;
        EXPECT_EQ(Sorted(Drain(1)), Sorted(Names{dos("BIG.TXT"), dos("FULL.TXT"), dos("SMALL.TXT")})) << r.limit;
    }
    SetReadAheadLimit(1UL << 20);
    SetUnpacedSearch(FALSE);
}

// Read ahead or not, the names come in the order of the walk, and a Configure in the middle of
// an unpaced pass drops what was read ahead.
TEST_F(SearchTest, UnpacedNamesComeInTheOrderOfTheWalk)
{
    int nChunks = 0; // unpaced, one step for each
    for (int i = 0; i < 60; ++i) {
        write("F" + std::to_string(i) + ".TXT", std::string(i * 700, 'x') + "needle");
        nChunks += (i * 700 + 6 + 16383) / 16384;
    }
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    RunPass();
    Names paced = Drain(1);
    ASSERT_EQ(paced.size(), 60u);

    SetUnpacedSearch(TRUE);
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    EXPECT_EQ(RunUnpacedPass(), nChunks);
    EXPECT_EQ(Drain(1), paced);

    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    while (Drain(1).empty())
        DoSearch();
    Configure(0, 0, dos("NOWHERE")); // the files read ahead are forgotten
    EXPECT_EQ(RunUnpacedPass(), 0);
    EXPECT_TRUE(Drain(1).empty());
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(2, "needle"));
    EXPECT_EQ(RunUnpacedPass(), nChunks);
    EXPECT_EQ(Drain(2), paced);
    SetUnpacedSearch(FALSE);
}

// Paced and unpaced passes hand out the same names in the same order, whatever the read-ahead
// limit: texts across a chunk's end are not found, a zero byte ends a chunk's text, and files of
// 0, 16384 and 16385 bytes each take their chunks as they are.
TEST_F(SearchTest, UnpacedGivesThePacedNamesInThePacedOrder)
{
    const std::string kChunkEnd = std::string(16384 - 3, 'x') + "needle";    // straddles: not found
    write("A0.TXT", "");
    write("A1.TXT", std::string(16384 - 6, 'y') + "needle");                  // exactly one chunk
    write("A2.TXT", std::string(16384 - 6, 'y') + "NEEDLE" + "n");            // 16385 bytes
    write("B1.TXT", kChunkEnd + "le needle");
    write("B2.TXT", std::string("a needle") + '\0' + "needle" + std::string(16384, 'z') + "needleneedle");
    write("B3.TXT", std::string("eeee") + '\0' + std::string(20000, 'q') + '\0' + "le nle n");
    std::string spread(3 * 16384 + 100, 'x');
    for (size_t at = 0; at + 3 <= spread.size(); at += 997)
        spread.replace(at, 3, "eEe");
    write("C1.TXT", spread);
    std::string big;
    for (int i = 0; i < 6; ++i)
        big += std::string(16384 - 12, 'w') + "needle" + "le ne";
    write("C2.TXT", big + "needle");
    for (int i = 0; i < 20; ++i)
        write("D" + std::to_string(i) + ".TXT", std::string(i * 900, 'v') + (i % 3 ? "needle" : "ee"));

    auto pass = [&](BOOL bUnpaced, DWORD dwLimit) {
        SetUnpacedSearch(bUnpaced);
        SetReadAheadLimit(dwLimit);
        Configure(0, 0, dos());
        EXPECT_TRUE(Find(1, "needle"));
        EXPECT_TRUE(Find(2, "EE"));
        EXPECT_TRUE(Find(1, "le n"));
        EXPECT_TRUE(Find(2, "nEEdLe"));
        if (bUnpaced)
            RunUnpacedPass();
        else
            RunPass(100000);
        std::pair<Names, Names> names(Drain(1), Drain(2));
        SetUnpacedSearch(FALSE);
        SetReadAheadLimit(1UL << 20);
        return names;
    };
    auto paced = pass(FALSE, 0);
    ASSERT_FALSE(paced.first.empty());
    EXPECT_EQ(std::count(paced.first.begin(), paced.first.end(), dos("A2.TXT")), 1);
    EXPECT_EQ(std::count(paced.first.begin(), paced.first.end(), dos("B1.TXT")), 2); // "le needle" only
    EXPECT_EQ(std::count(paced.first.begin(), paced.first.end(), dos("B2.TXT")), 3); // behind the zero byte: not
    for (DWORD dwLimit : {1UL << 20, 16384UL, 20000UL, 2 * 16384UL}) {
        auto unpaced = pass(TRUE, dwLimit);
        EXPECT_EQ(unpaced.first, paced.first) << dwLimit;
        EXPECT_EQ(unpaced.second, paced.second) << dwLimit;
    }
}

// Files read ahead were counted for the texts of the moment; a text that joins the pass is
// still looked for in every chunk the pass has not reached.
TEST_F(SearchTest, UnpacedTextJoiningMidPassSeesEveryChunkLeft)
{
    Names expected;
    for (int i = 0; i < 100; ++i) {
        std::string name = "F" + std::to_string(100 + i) + ".TXT";
        write(name, "a needle and a pin");
        expected.push_back(dos(name));
    }
    SetUnpacedSearch(TRUE);
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    for (int nSteps = 0; nSteps < 10;)
        if (DoSearch() != 0)
            ++nSteps;
    ASSERT_TRUE(Find(2, "PIN"));
    RunUnpacedPass();
    Names first = Drain(1), second = Drain(2);
    SetUnpacedSearch(FALSE);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(Names(first.begin() + 10, first.end()), second);
}

TEST_F(SearchTest, PassEndWithoutContinuousSearchesFreesTheTexts)
{
    write("A.TXT", "needle");
    Configure(0, 0, dos());
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(Find(1, "needle"));
    EXPECT_FALSE(SetSearchString(1, "ninth"));
    RunPass();
    EXPECT_EQ(Drain(1).size(), 8u);
    EXPECT_EQ(DoSearch(), 0u); // stopped
    EXPECT_TRUE(Drain(1).empty());
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(SetSearchString(1, "again")) << i;
}

TEST_F(SearchTest, ContinuousPassesWaitForTheDelay)
{
    write("A.TXT", "needle");
    Configure(SF_CONTINUOUS, 100, dos());
    ASSERT_TRUE(Find(1, "needle"));
    RunPass();
    EXPECT_EQ(Drain(1).size(), 1u);
    // The texts stay; the next pass waits 100 seconds.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(DoSearch(), 0u);
    EXPECT_TRUE(Drain(1).empty());

    // With no delay the next pass begins at the next step.
    Configure(SF_CONTINUOUS, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    RunPass();
    RunPass();
    EXPECT_EQ(Drain(1).size(), 2u);
}

TEST_F(SearchTest, FlagTwoIsCarriedAndChangesNothing)
{
    write("A.TXT", "needle");
    Configure(3, 100, dos()); // continuous, 100 seconds, and the client's own bit
    ASSERT_TRUE(Find(1, "needle"));
    RunPass();
    EXPECT_EQ(Drain(1).size(), 1u);
    EXPECT_EQ(DoSearch(), 0u); // waiting for the delay, texts kept
    EXPECT_FALSE(SetSearchString(1, "")); // (the empty text stays refused)
    Configure(2, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    RunPass();
    EXPECT_EQ(Drain(1).size(), 1u);
    EXPECT_EQ(DoSearch(), 0u);
    EXPECT_TRUE(Drain(1).empty());
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(SetSearchString(1, "x")) << "not continuous: the pass end freed the texts";
}

TEST_F(SearchTest, ATextJoiningARunningPassSeesOnlyTheRemainingFiles)
{
    write("A.TXT", "needle");
    write("B.TXT", "needle");
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    ASSERT_NE(DoSearch(), 0u); // the first file's chunk
    ASSERT_TRUE(Find(2, "needle"));
    RunPass();
    EXPECT_EQ(Drain(1).size(), 2u);
    EXPECT_EQ(Drain(2).size(), 1u);
}

TEST_F(SearchTest, ConfigureStopsARunningSearch)
{
    write("A.TXT", "needle");
    write("B.TXT", "needle");
    Configure(0, 0, dos());
    ASSERT_TRUE(Find(1, "needle"));
    ASSERT_NE(DoSearch(), 0u);
    Configure(0, 0, dos()); // from any client
    EXPECT_EQ(RunPass(), 0);
    EXPECT_EQ(Drain(1).size(), 1u); // only what was found before
}

TEST_F(SearchTest, EmptyPathSearchesNothing)
{
    write("A.TXT", "needle");
    Configure(0, 0, "");
    ASSERT_TRUE(Find(1, "needle"));
    EXPECT_EQ(RunPass(), 0);
    EXPECT_TRUE(Drain(1).empty());
    EXPECT_TRUE(SetSearchString(1, "x")); // the pass ended and freed the text
}

TEST_F(SearchTest, InvalidPathSetsUpNothing)
{
    write("A.TXT", "needle");
    Configure(0, 0, dos("NOWHERE"));
    ASSERT_TRUE(SetSearchString(1, "needle"));
    EXPECT_FALSE(InitSearch(0, 0));
    EXPECT_EQ(RunPass(), 0);
    EXPECT_TRUE(Drain(1).empty());
}

} // namespace
