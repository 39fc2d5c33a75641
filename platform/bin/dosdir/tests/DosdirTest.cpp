/*
 * Runs the built dosdir program against a small scratch directory mounted as drive C: and checks
 * its exit code, stdout and stderr. The fixture creates the files afresh for each test and passes
 * the drive through WIN16_DRIVES. The tests cover listing, translation in both directions and
 * refused input, so they depend on the exact text and column widths the program prints.
 */
#include "win16/testing/TempPrefix.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using win16::testing::run;
using win16::testing::RunResult;

namespace {

class Dosdir : public ::testing::Test {
protected:
    // The contents matter as well as the names: "hello" and "notes!" are the 5 and 6 bytes that
    // the listing test adds up. The long name forces a generated short name, and ".hidden" must
    // show up just when hidden entries are asked for.
    void SetUp() override
    {
        m_drive = m_prefix.scratch("drive");
        m_prefix.write_file(m_drive / "readme.txt", "hello");
        m_prefix.write_file(m_drive / "Meeting notes from the planning week.txt", "notes!");
        m_prefix.write_file(m_drive / "letters" / "thanks.txt", "thanks");
        m_prefix.write_file(m_drive / ".hidden", "h");
    }
    RunResult dosdir(const std::vector<std::string>& args)
    {
        return run(win16::testing::program("dosdir"), args, "", std::chrono::seconds(30),
                   {{"WIN16_DRIVES", "C=" + m_drive.string()}});
    }
    win16::testing::TempPrefix m_prefix;
    fs::path m_drive;
};

} // namespace

TEST_F(Dosdir, ListsWhatTheSearchGives)
{
    RunResult r = dosdir({"C:\\*.*"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The name is padded to 12 columns and the size right-aligned in 12, so the number of blanks
    // here follows the format string in list().
    EXPECT_NE(r.out.find("README.TXT              5  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MEETIN~1.TXT            6  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("....A"), std::string::npos);
    EXPECT_EQ(r.out.find("LETTERS"), std::string::npos); // mask 0: no directories
    EXPECT_EQ(r.out.find("HIDDEN"), std::string::npos);
    // 5 + 6 bytes: the hidden file and the one inside letters are not counted.
    EXPECT_NE(r.out.find("2 file(s) 11 bytes, 0 dir(s)"), std::string::npos) << r.out;

    r = dosdir({"-a", "-b", "C:\\"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"README.TXT\n", "LETTERS\n", "HIDDEN~1\n"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name << " in " << r.out;

    r = dosdir({"-b", "c:/letters"}); // a directory lists what is in it
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "THANKS.TXT\n");
}

TEST_F(Dosdir, ResolvesDosPathsAndBack)
{
    RunResult r = dosdir({"--resolve", "C:\\MEETIN~1.TXT", "c:/LETTERS/Thanks.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected paths are built from the canonical form, because the scratch directory may
    // itself lie behind a symbolic link.
    std::string drive = fs::canonical(m_drive).string();
    EXPECT_EQ(r.out, drive + "/Meeting notes from the planning week.txt\n" + drive + "/letters/thanks.txt\n");

    r = dosdir({"--dos", drive + "/Meeting notes from the planning week.txt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "C:\\MEETIN~1.TXT\n");

    r = dosdir({"--drives"});
    EXPECT_NE(r.out.find("C: " + drive + "\n"), std::string::npos) << r.out;
    // WIN16_DRIVES names just C:, yet Z: must be there too, standing for the host's root.
    EXPECT_NE(r.out.find("Z: /\n"), std::string::npos) << r.out;
}

TEST_F(Dosdir, BadInput)
{
    // message is a part of stderr, not the whole of it. Status 1 stands for something not found
    // and 2 for a bad command line.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    };
    const Case cases[] = {
        {{"C:\\*.DOC"}, 1, "no entry matches (DOS error 18)"},
        {{"C:\\NOWHERE\\*.*"}, 1, "Path not found (DOS error 3)"},
        {{"--resolve", "C:\\NOFILE.TXT"}, 1, "File not found (DOS error 2)"},
        {{"--resolve", "C:\\..\\README.TXT"}, 1, "Path not found (DOS error 3)"},
        {{"--resolve", "C:\\" + std::string(130, 'A')}, 1, "Path not found (DOS error 3)"},
        {{"--resolve"}, 2, "needs a DOS path"},
        {{"--frobnicate"}, 2, "unknown option"},
        {{"--attr", "xyz", "*.*"}, 2, "--attr takes"},
        {{"--resolve", "--dos", "x"}, 2, "do not go together"},
    };
    for (const auto& c : cases) {
        RunResult r = dosdir(c.args);
        // Names the failing case by its first argument, so a case needs at least one.
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    RunResult help = dosdir({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("usage: dosdir"), std::string::npos);
}
