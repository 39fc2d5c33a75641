/*
 * Checks the execute parser, the manager and the group files against each other without running
 * DDE. The parser is driven by a table of texts; the manager's tests send executes under made-up
 * conversation numbers and look at the description, the groups in memory and the directory. Where
 * persistence matters, a second ProgramManager or GroupStore is opened on the same directory, so
 * that its knowledge can only come from the files. The store's own tests cover how names become
 * file names, the text format and saving over symbolic links.
 */
#include "ExecuteCommand.h"
#include "GroupStore.h"
#include "ProgramManager.h"

#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace win16::progman;

namespace {

// For a text that must be refused, ok is false and expected is left empty, since the test returns
// before looking at it.
struct ParseCase {
    const char* text;
    bool ok;
    std::vector<ExecuteCommand> expected;
};

class ParseExecute : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseExecute, ReadsCommandsOrRefusesTheWholeText)
{
    const auto& c = GetParam();
    auto result = parse_execute(c.text);
    // Must be an ASSERT: the lines below dereference the result, which holds nothing when the
    // parser refused the text.
    ASSERT_EQ(result.has_value(), c.ok) << c.text;
    if (!c.ok)
        return;
    // Equal sizes are what makes the indexing in the loop valid.
    ASSERT_EQ(result->size(), c.expected.size()) << c.text;
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ((*result)[i].name, c.expected[i].name) << c.text;
        EXPECT_EQ((*result)[i].args, c.expected[i].args) << c.text;
    }
}

// Blanks around names, brackets and arguments are dropped, while quotes keep commas, brackets and
// blanks. A doubled quote inside quotes is one quote, so the AddItem case yields say "hi" and two
// empty arguments. One bad part, such as junk after the last bracket or a line break inside an
// argument, refuses the whole text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseExecute,
    ::testing::Values(
        ParseCase{"[CreateGroup(Files Found)]", true, {{"CreateGroup", {"Files Found"}}}},
        ParseCase{"[ShowGroup(Files Found,1)]", true, {{"ShowGroup", {"Files Found", "1"}}}},
        ParseCase{"[AddItem(C:\\DOCS\\NOTES.TXT,NOTES.TXT,C:\\APPS\\file.ico)]", true,
                  {{"AddItem", {"C:\\DOCS\\NOTES.TXT", "NOTES.TXT", "C:\\APPS\\file.ico"}}}},
        ParseCase{" [ CreateGroup ( \"A, (b)\" , x ) ] [ShowGroup(A,2)]\r\n", true,
                  {{"CreateGroup", {"A, (b)", "x"}}, {"ShowGroup", {"A", "2"}}}},
        ParseCase{"[AddItem(\"say \"\"hi\"\"\",,)]", true, {{"AddItem", {"say \"hi\"", "", ""}}}},
        ParseCase{"[Reload]", true, {{"Reload", {}}}},
        ParseCase{"", false, {}},
        ParseCase{"CreateGroup(x)", false, {}},
        ParseCase{"[CreateGroup(x)", false, {}},
        ParseCase{"[CreateGroup(x]", false, {}},
        ParseCase{"[CreateGroup(\"x)]", false, {}},
        ParseCase{"[CreateGroup(x\"y\")]", false, {}},
        ParseCase{"[CreateGroup(x)] junk", false, {}},
        ParseCase{"[(x)]", false, {}},
        ParseCase{"[CreateGroup(a\nb)]", false, {}}));

class ProgramManagerTest : public ::testing::Test {
protected:
    win16::testing::TempPrefix prefix;
    // Initialised from prefix, which therefore has to be declared before it.
    fs::path dir = prefix.path() / "progman";

    // A directory that does not exist sets ec and counts as 0 files.
    static size_t files_in(const fs::path& d)
    {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

// The byte count 27 in the first execute is the 26 characters of the command plus the zero byte.
TEST_F(ProgramManagerTest, TheClientsThreeCommandsMakeAGroupWithItsItem)
{
    ProgramManager pm(dir);
    EXPECT_FALSE(pm.describe("Files Found"));
    // The text of a data handle comes with its terminating zero byte.
    EXPECT_TRUE(pm.execute(1, std::string_view("[CreateGroup(Files Found)]\0", 27)));
    EXPECT_TRUE(pm.execute(1, "[ShowGroup(Files Found,1)]"));
    EXPECT_TRUE(pm.execute(1, "[AddItem(C:\\DOCS\\NOTES.TXT,NOTES.TXT,C:\\APPS\\file.ico)]"));
    // Groups are found without regard to case, and the answer gives the name as it was created.
    auto text = pm.describe("FILES found");
    ASSERT_TRUE(text);
    // The space appears as %20 in the file name, which is in capitals. AddItem had only three
    // arguments here, so the position is the default 8,8 and the last three numbers are 0.
    EXPECT_EQ(*text, "\"Files Found\",FILES%20FOUND.grp,1\r\n"
                     "\"NOTES.TXT\",\"C:\\DOCS\\NOTES.TXT\",,C:\\APPS\\file.ico,8,8,0,0,0\r\n");
    EXPECT_EQ(pm.group_names(), "Files Found\r\n");

    // CreateGroup of a group that exists keeps its items.
    EXPECT_TRUE(pm.execute(2, "[CreateGroup(files found)][AddItem(C:\\B.TXT)]"));
    // Still one group: the name in small letters found the existing one instead of adding a
    // second.
    ASSERT_EQ(pm.groups().size(), 1u);
    ASSERT_EQ(pm.groups()[0].items.size(), 2u);
    // Without a title argument the item is named after the command's file, less directory and
    // extension: C:\B.TXT becomes B.
    EXPECT_EQ(pm.groups()[0].items[1].title, "B");
}

TEST_F(ProgramManagerTest, GroupsSurviveARestartAndDeleteGroupRemovesTheFile)
{
    {
        // The inner block ends this manager's life before the next one is made, so the groups have
        // to come back from disk.
        ProgramManager pm(dir);
        ASSERT_TRUE(pm.execute(1, "[CreateGroup(Work)][AddItem(\"C:\\A B\\X.EXE /p\",\"Run, X\",,3,10,20,C:\\A,65,1)]"));
    }
    ProgramManager again(dir);
    auto text = again.describe("work");
    ASSERT_TRUE(text);
    // The description has its own order: AddItem's fourth argument, 3, comes after the position
    // 10,20, and the directory moves up to third place. The title's comma survives because it was
    // quoted.
    EXPECT_EQ(*text, "\"Work\",WORK.grp,1\r\n\"Run, X\",\"C:\\A B\\X.EXE /p\",C:\\A,,10,20,3,65,1\r\n");

    EXPECT_TRUE(again.execute(1, "[DeleteGroup(WORK)]"));
    EXPECT_FALSE(again.describe("Work"));
    EXPECT_EQ(files_in(dir), 0u);
    EXPECT_FALSE(ProgramManager(dir).describe("Work"));
}

TEST_F(ProgramManagerTest, AFailingExecuteChangesAndWritesNothing)
{
    ProgramManager pm(dir);
    ASSERT_TRUE(pm.execute(1, "[CreateGroup(Keep)]"));
    // A copy of the groups, to be compared by value after each refused execute.
    auto before = pm.groups();
    auto listing = files_in(dir);
    // Most of these begin with a CreateGroup that would succeed alone, so an execute that kept the
    // work done before the failure would show up as a new group or file.
    const char* refused[] = {
        "[CreateGroup(New)][Bogus()]",          // unknown command after a good one
        "[CreateGroup(New)][ShowGroup(New,9)]", // show command out of range
        "[ShowGroup(Missing,1)]",
        "[DeleteGroup(Missing)]",
        "[CreateGroup()]",
        "[CreateGroup(New)][AddItem(a,b,c,0,5)]", // x without y
        "[CreateGroup(New)][AddItem(a,b,c,zero)]",
        "[CreateGroup(New)] [AddItem(C:\\X.TXT",  // malformed
    };
    for (const char* text : refused) {
        EXPECT_FALSE(pm.execute(2, text)) << text;
        EXPECT_EQ(pm.groups(), before) << text;
        EXPECT_EQ(files_in(dir), listing) << text;
    }
    // A new manager reads the directory again, which shows that New did not reach the disk either.
    EXPECT_FALSE(ProgramManager(dir).describe("New"));

    // Neither this conversation nor any other has named a group in this manager, so AddItem has
    // nowhere to add.
    ProgramManager fresh(prefix.path() / "other");
    EXPECT_FALSE(fresh.execute(1, "[AddItem(C:\\X.TXT)]")) << "no group named yet";
}

TEST_F(ProgramManagerTest, TheCurrentGroupBelongsToItsConversation)
{
    ProgramManager pm(dir);
    ASSERT_TRUE(pm.execute(1, "[CreateGroup(One)]"));
    ASSERT_TRUE(pm.execute(2, "[CreateGroup(Two)]"));
    // Two is the active group by now, but conversation 1 still has One as its own, and that comes
    // first.
    ASSERT_TRUE(pm.execute(1, "[AddItem(C:\\ONE.TXT)]"));
    ASSERT_TRUE(pm.execute(2, "[AddItem(C:\\TWO.TXT)]"));
    EXPECT_NE(pm.describe("One")->find("C:\\ONE.TXT"), std::string::npos);
    EXPECT_EQ(pm.describe("One")->find("C:\\TWO.TXT"), std::string::npos);
    // A conversation that named no group adds to the one named last.
    pm.end_conversation(1);
    // Conversation 1 has been forgotten, so the active group decides. That is Two, created after
    // One.
    ASSERT_TRUE(pm.execute(1, "[AddItem(C:\\THREE.TXT)]"));
    EXPECT_NE(pm.describe("Two")->find("C:\\THREE.TXT"), std::string::npos);
    ASSERT_TRUE(pm.execute(3, "[DeleteGroup(Two)]"));
    EXPECT_FALSE(pm.execute(4, "[AddItem(C:\\FOUR.TXT)]")) << "the active group is gone";
}

TEST(GroupStoreTest, FileNamesStayInsideTheDirectoryAndFoldCase)
{
    GroupStore store("/groups");
    // A slash kept from the name would give a deeper parent, here /groups/../../etc, so equality
    // with /groups shows that it was encoded.
    EXPECT_EQ(store.file_for("../../etc/passwd").parent_path(), fs::path("/groups"));
    EXPECT_EQ(store.file_for("../../etc/passwd").filename().string().find('/'), std::string::npos);
    // Lookup ignores case, so two spellings of one name have to lead to the same file.
    EXPECT_EQ(store.file_for("Files Found"), store.file_for("FILES FOUND"));
    EXPECT_NE(store.file_for("A B"), store.file_for("A_B"));
}

TEST(GroupStoreTest, ReadsBackWhatItWritesAndRejectsDamagedFiles)
{
    // The name holds a real tab and a backslash, while the title is the three characters T,
    // backslash, t. Tabs separate the fields of a line, so both must be escaped, and the title
    // must not come back as a tab.
    Group g{"Tabs\tand \\ slashes", 3, {ProgramItem{"C:\\X.EXE", "T\\t", "", 1, 2, 3, "D", 4, true}}};
    auto back = GroupStore::deserialize(GroupStore::serialize(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
    // The header and the group's line are good, but the item's line has only two fields, which
    // refuses the whole file.
    EXPECT_FALSE(GroupStore::deserialize("PROGMAN GROUP 1\nName\t1\nshort\tline\n"));
    EXPECT_FALSE(GroupStore::deserialize("something else\n"));
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ProgramManagerTest, SavingNeverWritesThroughAPlantedLink)
{
    fs::create_directories(dir);
    fs::path victim = prefix.path() / "victim.txt";
    prefix.write_file(victim, "keep me");
    GroupStore store(dir);
    fs::path target = store.file_for("Work");
    // Where a temporary file of a predictable name would go, and the group's file itself.
    fs::create_symlink(victim, target.string() + ".tmp" + std::to_string(getpid()));
    // Both links point at the victim, so a save that opened either name for writing would
    // overwrite its text.
    fs::create_symlink(victim, target);

    ASSERT_TRUE(store.save(Group{"Work", 1, {}}));
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(target)) << "the link is replaced, not followed";
    // The planted temporary link is still allowed in the directory, but it must not be loaded as a
    // group.
    ASSERT_EQ(store.load_all().size(), 1u);
    EXPECT_EQ(store.load_all()[0].name, "Work");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Apart from the group's file only planted links may remain; a regular file would be a
    // temporary one that save did not remove.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_TRUE(entry.path() == target || fs::is_symlink(entry.path())) << "left behind: " << entry.path();
}

struct NameCase {
    const char* label;
    std::string name;
    const char* file; // the file name it keeps, or nullptr where only its length matters
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the structure.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class GroupNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(GroupNames, AnyNameUpTo128CharactersIsStoredAndReadBack)
{
    const auto& c = GetParam();
    win16::testing::TempPrefix prefix;
    fs::path dir = prefix.path() / "progman";
    {
        ProgramManager pm(dir);
        ASSERT_TRUE(pm.execute(1, "[CreateGroup(\"" + c.name + "\")][AddItem(C:\\X.TXT)]")) << c.label;
    }
    GroupStore store(dir);
    fs::path file = store.file_for(c.name);
    // NAME_MAX is the limit for one path component, and a longer name could not be created at all.
    EXPECT_LE(file.filename().string().size(), size_t(NAME_MAX));
    if (c.file) {
        EXPECT_EQ(file.filename().string(), c.file);
    }
    auto groups = store.load_all();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, c.name);
    ASSERT_EQ(groups[0].items.size(), 1u);
    ProgramManager again(dir);
    EXPECT_TRUE(again.describe(c.name));
    // Deleting by name must arrive at the same file that creating made, or the directory would not
    // be empty afterwards.
    EXPECT_TRUE(again.execute(2, "[DeleteGroup(\"" + c.name + "\")]"));
    EXPECT_TRUE(fs::is_empty(dir));
}

// 83 and 84 dots lie on either side of a limit of 255: at three characters each, like %20, they
// make 249 and 252, and with .grp 253 and 256. The 128-character names go well beyond it in that
// form.
INSTANTIATE_TEST_SUITE_P(
    Names, GroupNames,
    ::testing::Values(NameCase{"FilesFound", "Files Found", "FILES%20FOUND.grp"},
                      NameCase{"Dots83", std::string(83, '.'), nullptr},
                      NameCase{"Dots84", std::string(84, '.'), nullptr},
                      NameCase{"Dots128", std::string(128, '.'), nullptr},
                      NameCase{"Accents128", std::string(128, '\xE9'), nullptr},
                      NameCase{"Mixed128", std::string(64, '!') + std::string(64, 'a'), nullptr}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// A and b differ only at position 50, in the middle, so a file name built from just the start or
// end of a long name would fail here. Case must still be folded for long names, as the x and X
// pair shows.
TEST(GroupStoreTest, LongNamesDifferingInOneCharacterGetFilesOfTheirOwn)
{
    GroupStore store("/groups");
    std::string a(100, '.'), b = a;
    b[50] = ',';
    EXPECT_NE(store.file_for(a), store.file_for(b));
    EXPECT_EQ(store.file_for(std::string(100, '.') + "x"), store.file_for(std::string(100, '.') + "X"));
}

} // namespace
