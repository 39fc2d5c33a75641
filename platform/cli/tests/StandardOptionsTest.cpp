// Every program answers --version and --help on its own, before anything of it starts: no
// prefix made, no desktop server, no box, even where a box would wait for an answer forever.
#include "EveryProgram.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using win16::testing::RunResult;

namespace {

using cli_test::kPrograms;
using cli_test::executable;

// A run with a prefix that does not exist yet: the program must leave it so.
struct Probe {
    fs::path dir;
    Probe()
    {
        std::string tmpl = (fs::temp_directory_path() / "win16-options-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
    }
    ~Probe() { fs::remove_all(dir); }
    RunResult run(const std::string& name, const std::vector<std::string>& args)
    {
        return win16::testing::run(executable(name), args, "", std::chrono::seconds(20),
                                   {{"WIN16_PREFIX", (dir / "prefix").string()},
                                    {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                    {"WIN16_UI", "headless"}});
    }
    bool untouched() const { return !fs::exists(dir / "prefix") && !fs::exists(dir / "runtime"); }
};

class StandardOptions : public ::testing::TestWithParam<const char*> {};

TEST_P(StandardOptions, VersionIsOneLineWithTheBuildsVersion)
{
    std::string name = GetParam();
    Probe probe;
    RunResult r = probe.run(name, {"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(name + " ([0-9.]+)(?: \\(git ([0-9a-f]{12})\\))?\n")))
        << "'" << r.out << "'";
    EXPECT_EQ(m[1].str(), PROJECT_VERSION);
    // Built from a checkout: the commit is one of the repository's.
    fs::path source = win16::testing::source_dir();
    if (fs::exists(source / ".git")) {
        ASSERT_TRUE(m[2].matched) << r.out;
        std::string check = "git -C '" + source.string() + "' cat-file -e " + m[2].str() + "^{commit}";
        EXPECT_EQ(std::system(check.c_str()), 0) << r.out;
    }
    EXPECT_TRUE(probe.untouched()) << name << " --version started something";
}

TEST_P(StandardOptions, HelpIsUsageOnStandardOutput)
{
    std::string name = GetParam();
    Probe probe;
    RunResult r = probe.run(name, {"--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: " + name, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << name << "'s usage names --version: " << r.out;
    EXPECT_TRUE(probe.untouched()) << name << " --help started something";
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, StandardOptions, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param); });

// The programs started by main() take the options anywhere before "--", and their own
// command-line forms still reach them.
TEST(StandardOptionsOfWinMainPrograms, AnswerOptionsAfterTheirOwnArguments)
{
    Probe probe;
    RunResult r = probe.run("ferretsv", {"/fast", "--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("ferretsv ", 0), 0u) << r.out;
    r = probe.run("slivers", {"-h"});
    EXPECT_EQ(r.out.rfind("usage: slivers", 0), 0u) << r.out;
    r = probe.run("pagepeek", {"/?"});
    EXPECT_EQ(r.out.rfind("usage: pagepeek", 0), 0u) << r.out;
    EXPECT_TRUE(probe.untouched());
}

// The verb programs answer --version only in front of the verb: after it, the text is the verb's.
TEST(StandardOptionsOfVerbPrograms, VersionAfterTheVerbIsTheVerbsArgument)
{
    Probe probe;
    RunResult r = probe.run("dde", {"request", "--version", "S", "T", "I"});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.err.find("unknown option --version"), std::string::npos) << r.err;
    EXPECT_TRUE(probe.untouched());
}

} // namespace
