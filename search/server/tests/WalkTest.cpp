// The tree walk of a pass with subfolders (Configure flag bit value 4), and the Progress text.
#include "SearchFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace {

using Names = std::vector<std::string>;

Names Sorted(Names v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Steps until the pass is over, paced or not.
int RunWholePass()
{
    int nSteps = 0;
    for (int i = 0; i < 100000 && IsSearchBusy(); ++i)
        if (DoSearch() != 0)
            ++nSteps;
    return nSteps;
}

// The directory part of a full name.
std::string DirOf(const std::string& name)
{
    return name.substr(0, name.rfind('\\') + 1);
}

class WalkTest : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        write("A.TXT", "top ferret");
        write("B.TXT", "another ferret");
        write("SUB1/C.TXT", "ferret one down");
        write("SUB1/DEEP/D.TXT", "ferret two down");
        write("SUB1/DEEP/E.DOC", "a ferret in a document");
        write("SUB2/F.TXT", "ferret in the second");
        std::filesystem::create_directories(drive_c() / m_folder / "EMPTY");
    }
    void TearDown() override
    {
        SetUnpacedSearch(FALSE);
        SearchTest::TearDown();
    }

    Names Pass(WORD wFlags, const std::string& path)
    {
        Configure(wFlags, 0, path);
        EXPECT_TRUE(Find(1, "ferret"));
        RunWholePass();
        return Drain(1);
    }

    Names AllTxt() const
    {
        return {dos("A.TXT"), dos("B.TXT"), dos("SUB1\\C.TXT"), dos("SUB1\\DEEP\\D.TXT"), dos("SUB2\\F.TXT")};
    }
};

// Each directory's files come before its subdirectories' files, and each subtree's files come
// together: the order of a depth-first walk that lists a directory's files first.
void ExpectDepthFirstFilesFirst(const Names& names)
{
    auto below = [](const std::string& dir, const std::string& up) {
        return dir.size() > up.size() && dir.compare(0, up.size(), up) == 0;
    };
    std::set<std::string> dirs;
    for (size_t i = 0; i < names.size(); ++i) {
        dirs.insert(DirOf(names[i]));
        for (size_t j = i + 1; j < names.size(); ++j)
            EXPECT_FALSE(below(DirOf(names[i]), DirOf(names[j])))
                << names[j] << " comes after " << names[i] << ", which lies below it";
    }
    for (const std::string& dir : dirs) {
        std::vector<size_t> at;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i].compare(0, dir.size(), dir) == 0)
                at.push_back(i);
        EXPECT_EQ(at.back() - at.front() + 1, at.size()) << "the files under " << dir << " are not together";
    }
}

TEST_F(WalkTest, SubfoldersOnlyWithTheFlagInAStableDepthFirstOrder)
{
    for (BOOL bUnpaced : {FALSE, TRUE}) {
        SCOPED_TRACE(bUnpaced ? "unpaced" : "paced");
        SetUnpacedSearch(bUnpaced);
        // Without the flag, and with the Program Manager flag, the directory alone, as ever.
        EXPECT_EQ(Sorted(Pass(0, dos())), Sorted({dos("A.TXT"), dos("B.TXT")}));
        EXPECT_EQ(Sorted(Pass(2, dos("*.TXT"))), Sorted({dos("A.TXT"), dos("B.TXT")}));
        ResetSearch(RS_ALL);

        Names tree = Pass(SF_SUBFOLDERS, dos());
        EXPECT_EQ(Sorted(tree), Sorted([&] {
                      Names all = AllTxt();
                      all.push_back(dos("SUB1\\DEEP\\E.DOC"));
                      return all;
                  }()));
        ExpectDepthFirstFilesFirst(tree);
        EXPECT_EQ(Pass(SF_SUBFOLDERS, dos()), tree) << "a second pass walks the same way";
        EXPECT_EQ(Pass(SF_SUBFOLDERS, dos() + "\\"), tree) << "a trailing separator changes nothing";
        // The pattern's name part is looked for in every directory of the tree.
        EXPECT_EQ(Sorted(Pass(SF_SUBFOLDERS, dos("*.TXT"))), Sorted(AllTxt()));
        EXPECT_EQ(Pass(SF_SUBFOLDERS, dos("*.DOC")), Names{dos("SUB1\\DEEP\\E.DOC")});
    }
}

TEST_F(WalkTest, ForwardSlashesCarryOnBelow)
{
    Names tree = Pass(SF_SUBFOLDERS, "C:/" + m_folder + "/*.TXT");
    EXPECT_EQ(Sorted(tree), Sorted({"C:/" + m_folder + "/A.TXT", "C:/" + m_folder + "/B.TXT",
                                    "C:/" + m_folder + "/SUB1/C.TXT", "C:/" + m_folder + "/SUB1/DEEP/D.TXT",
                                    "C:/" + m_folder + "/SUB2/F.TXT"}));
}

// A link to a directory is not walked: one out of the drive would lead the search where the
// configured directory does not reach, one inside it would find files twice (or forever, for a
// link to a directory above). Hidden directories are passed over like hidden files.
TEST_F(WalkTest, NoLinkIsFollowedAndHiddenDirectoriesAreLeftOut)
{
    auto outside = drive_c().parent_path() / ("outside-" + m_folder);
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "X.TXT") << "a ferret outside the drive";
    auto here = drive_c() / m_folder;
    std::filesystem::create_directory_symlink(outside, here / "OUT");
    std::filesystem::create_directory_symlink(here / "SUB1", here / "AGAIN");
    std::filesystem::create_directory_symlink(here, here / "SUB2" / "LOOP");
    write(".hidden/G.TXT", "a ferret in hiding");
    // A link to a file is a file of the directory, searched as before.
    std::filesystem::create_symlink(here / "A.TXT", here / "SUB2" / "LINKED.TXT");

    Names tree = Pass(SF_SUBFOLDERS, dos("*.TXT"));
    Names expected = AllTxt();
    expected.push_back(dos("SUB2\\LINKED.TXT"));
    EXPECT_EQ(Sorted(tree), Sorted(expected));
    std::filesystem::remove_all(outside);
}

// A directory whose files' full names would pass 127 characters is left out; what fits is
// searched.
TEST_F(WalkTest, DirectoriesTooDeepForADosPathAreLeftOut)
{
    std::string rel;
    for (int i = 0; i < 20; ++i) {
        rel += (rel.empty() ? "" : "/") + std::string("LEVEL") + char('A' + i);
        write(rel + "/N.TXT", "ferret");
    }
    Names tree = Pass(SF_SUBFOLDERS, dos("*.TXT"));
    size_t deep = 0;
    for (const std::string& name : tree) {
        EXPECT_LE(name.size(), 127u) << name;
        if (name.find("LEVELA") != std::string::npos)
            ++deep;
    }
    EXPECT_GT(deep, 8u);
    EXPECT_LT(deep, 20u);
    EXPECT_TRUE(ShownMessages().empty());
}

TEST_F(WalkTest, ProgressTellsStateDirectoryCountsAndNamesFoundPerConversation)
{
    for (BOOL bUnpaced : {FALSE, TRUE}) {
        SCOPED_TRACE(bUnpaced ? "unpaced" : "paced");
        SetUnpacedSearch(bUnpaced);
        Configure(0, 0, "");
        EXPECT_STREQ(GetProgressText(1), "Idle\t\t0\t0\t0") << "no directory";

        Configure(SF_SUBFOLDERS, 0, dos("*.TXT"));
        std::string dir = dos("*.TXT");
        EXPECT_EQ(std::string(GetProgressText(1)), "Idle\t" + dir + "\t0\t0\t0");
        ASSERT_TRUE(Find(1, "ferret"));
        ASSERT_TRUE(Find(2, "down"));
        EXPECT_EQ(std::string(GetProgressText(1)), "Searching\t" + dir + "\t0\t0\t0");
        if (!bUnpaced) {
            // Paced, the files are counted as the pass begins.
            ASSERT_NE(DoSearch(), 0u);
            EXPECT_EQ(std::string(GetProgressText(2)), "Searching\t" + dir + "\t1\t5\t0");
        }
        RunWholePass();
        EXPECT_EQ(std::string(GetProgressText(1)), "Done\t" + dir + "\t5\t5\t5");
        EXPECT_EQ(std::string(GetProgressText(2)), "Done\t" + dir + "\t5\t5\t2");
        EXPECT_EQ(std::string(GetProgressText(3)), "Done\t" + dir + "\t5\t5\t0") << "a conversation with no text";
        Drain(1);
        Drain(2);
        // A new Find starts anew.
        ASSERT_TRUE(Find(1, "second"));
        EXPECT_EQ(std::string(GetProgressText(1)).substr(0, 10), "Searching\t");
        RunWholePass();
        EXPECT_EQ(std::string(GetProgressText(1)), "Done\t" + dir + "\t5\t5\t1");
        Drain(1);
        // A Configure ends it all.
        Configure(0, 0, dos());
        EXPECT_EQ(std::string(GetProgressText(1)), "Idle\t" + dos() + "\t0\t0\t0");
    }
}

} // namespace
