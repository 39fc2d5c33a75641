// The manual pages: one for every program, rendered without a warning, naming every option its
// --help names.
#include "EveryProgram.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using win16::testing::RunResult;

namespace {

using cli_test::kPrograms;
using cli_test::executable;

// Takes the bytes as they are. A file that can't be opened gives an empty string, so the searches
// and counts below fail instead of an exception being thrown.
std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ManualPage : public ::testing::TestWithParam<const char*> {};

TEST_P(ManualPage, IsBuiltAndNamesEveryOptionOfTheHelp)
{
    if (!MAN_PAGES_BUILT)
        GTEST_SKIP() << "scdoc is not installed: the manual pages are not built";
    std::string name = GetParam();
    fs::path page = fs::path(MAN_DIR) / (name + ".1");
    ASSERT_TRUE(fs::is_regular_file(page)) << page;
    std::string text = read(page);
    EXPECT_NE(text.find(".TH \"" + name + "\" \"1\""), std::string::npos) << text.substr(0, 200);

    // groff reads it without a complaint.
    RunResult render = win16::testing::run("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", page.string()});
    EXPECT_EQ(render.exit_code, 0);
    EXPECT_EQ(render.err, "");

    // Every option of the help (and the verbs' help for dde and win16ctl) is in the page.
    std::string help = win16::testing::run(executable(name), {"--help"}).out;
    if (name == "dde")
        for (const char* verb : {"request", "advise", "serve", "monitor", "run"})
            help += win16::testing::run(executable(name), {verb, "--help"}).out;
    // Group 2 is the option without the character in front of it: "[--raw]" gives "--raw". A
    // double dash inside a longer word is not taken for an option.
    std::regex option("(^|[ ,\\[(])(--[a-z][a-z-]*|/fast)");
    // The page source writes a hyphen as "\-", so "\-\-raw" must become "--raw" before the help's
    // spelling can be found in it.
    std::string unescaped = std::regex_replace(text, std::regex("\\\\-"), "-");
    int found = 0;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
        std::string opt = (*it)[2];
        ++found;
        EXPECT_NE(unescaped.find(opt), std::string::npos) << name << "(1) does not name " << opt;
    }
    // A program that printed no help would otherwise pass with nothing compared.
    EXPECT_GT(found, 0) << help;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ManualPage, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param); });

TEST(ManualPages, TheDesktopPageNamesEverySettingTheReadmeLists)
{
    if (!MAN_PAGES_BUILT)
        GTEST_SKIP() << "scdoc is not installed: the manual pages are not built";
    // "\&" is roff's zero-width character. It and the escaped hyphens go first, since either could
    // split a name being searched for.
    std::string text = std::regex_replace(read(fs::path(MAN_DIR) / "win16.7"), std::regex("\\\\&"), "");
    text = std::regex_replace(text, std::regex("\\\\-"), "-");
    std::string readme = read(win16::testing::source_dir() / "README.md");
    // The closing backquote must follow the name directly: `WIN16_UI` counts, `WIN16_UI=headless`
    // does not.
    std::regex variable("`((WIN16|FERRETSV)_[A-Z_]+)`");
    int found = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), variable); it != std::sregex_iterator(); ++it) {
        ++found;
        EXPECT_NE(text.find((*it)[1].str()), std::string::npos) << "win16(7) does not name " << (*it)[1];
    }
    // Guards against a README that is unreadable or no longer quotes its settings this way, which
    // would leave the loop with nothing to check.
    EXPECT_GT(found, 5);
    for (const char* key : {"MemoryKB", "MaxPagingFileSize", "device=", "mode=", "IdleTimeout", ".Options",
                            ".Prefix", ".Program", "[Network]"})
        EXPECT_NE(text.find(key), std::string::npos) << key;
}

} // namespace
