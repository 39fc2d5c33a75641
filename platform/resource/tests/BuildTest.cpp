// The build side end to end: a program made with win16_program(... RC ...) and the resource
// compiler run on scripts of its own.
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

using win16::testing::run;
using win16::testing::TempPrefix;

namespace {

// Runs the two products of the build as child processes and judges them from outside, by exit
// code, output and the files they leave. The first two tests start the probe program at
// RESPROBE_PATH with various arguments. The parameterised test writes a script and its icons into
// a scratch folder, runs the compiler at WIN16RC_PATH there and expects either a generated source
// or an error text, never both. Each compiler case makes its own TempPrefix, so no case sees
// another's files.
TEST(ProgramEntry, WinMainGetsInstanceCommandLineAndResources)
{
    auto result = run(RESPROBE_PATH, {"7", "two  words", "x"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 7);
    // The whole text is compared, so the order counts too: the start hook prints before WinMain's
    // lines and the exit hook after them. The double space shows that arguments are joined without
    // being split again, and E9 that an accented letter stays one byte.
    const std::string expected = "start hook\n"
                                 "cmdline=[7 two  words x]\n"
                                 "instance=program prev=0 show=1\n"
                                 "greeting=27 [Hello from the string table]\n"
                                 "accented=4 63 61 66 E9\n"
                                 "format=[Couldn't open '%s' (%s).]\n"
                                 "icon=318\n"
                                 "menu=[A&bout...\tF1] 30\n"
                                 "file=" RESPROBE_PATH "\n"
                                 "exit hook\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
}

TEST(ProgramEntry, ExitCodeAsTheShellSeesIt)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    // The shell sees only the low eight bits of an exit code, so -1 arrives as 255.
    const Case cases[] = {
        {{}, 0},
        {{"-1"}, 255},           // a failed start-up's -1
        {{"exit", "3"}, 3},      // leaving through exit() still runs the exit functions
    };
    for (const auto& c : cases) {
        auto result = run(RESPROBE_PATH, c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << testing::PrintToString(c.args);
        EXPECT_NE(result.out.find("exit hook\n"), std::string::npos) << testing::PrintToString(c.args);
        EXPECT_EQ(result.out.find("exit hook\nexit hook"), std::string::npos) << "exit functions ran twice";
    }
}

struct CompileCase {
    const char* name;
    std::string script;
    int exit_code;
    std::string error; // a part of the error output; empty for success
};

class ResourceCompiler : public ::testing::TestWithParam<CompileCase> {};

TEST_P(ResourceCompiler, ChecksTheScript)
{
    TempPrefix prefix;
    auto dir = prefix.scratch("rc");
    // The script is stored as app.rc.i, yet the expected errors name app.rc, because its line
    // markers decide the name.
    prefix.write_file(dir / "app.rc.i", GetParam().script);
    std::filesystem::copy_file(std::string(RESOURCE_TEST_DATA) + "/probe.ico", dir / "good.ico");
    // This file exists but holds text, so the NotAnIcon case gets past the search for the file and
    // fails on its contents.
    prefix.write_file(dir / "bad.ico", "not an icon");
    auto out = dir / "app.cpp";
    auto result = run(WIN16RC_PATH, {"-I" + dir.string(), "--depfile", (dir / "app.d").string(), "-o", out.string(),
                                     (dir / "app.rc.i").string()});
    EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.err;
    if (GetParam().error.empty()) {
        EXPECT_TRUE(std::filesystem::exists(out));
    } else {
        EXPECT_NE(result.err.find(GetParam().error), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << "a failed run left a source behind";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ResourceCompiler,
    ::testing::Values(
        CompileCase{"Good", "# 1 \"app.rc\"\n1 ICON \"good.ico\"\nSTRINGTABLE BEGIN 1, \"x\" END\n", 0, ""},
        CompileCase{"SyntaxErrorNamesFileAndLine", "# 1 \"/src/app.rc\"\nSTRINGTABLE\nBEGIN\n  1 \"a\"\n  2 3\nEND\n", 1,
                    "/src/app.rc:4: expected the string"},
        CompileCase{"MissingIcon", "# 1 \"app.rc\"\n\n1 ICON \"nowhere.ico\"\n", 1, "app.rc:2: cannot find file 'nowhere.ico'"},
        CompileCase{"NotAnIcon", "# 1 \"app.rc\"\n1 ICON bad.ico\n", 1, "app.rc:1: 'bad.ico' is not an icon file"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
