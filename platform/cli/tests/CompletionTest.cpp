// The bash completions: what each line offers, the desktop's live names when its server runs,
// and no desktop started when it does not.
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::RunResult;

namespace {

// The words bash offers for `line` (the last word being completed; "" for a new one), one a line.
std::string complete(const std::string& script, const std::string& function, const std::vector<std::string>& words,
                     const std::map<std::string, std::string>& env = {})
{
    std::string array;
    for (const auto& w : words)
        array += " '" + w + "'";
    std::string program = "source '" + (win16::testing::source_dir() / "completions" / script).string() + "'\n" +
                          "COMP_WORDS=(" + array + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n" +
                          function + "\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    RunResult r = win16::testing::run("/bin/bash", {"--norc", "-c", program}, "", 30s, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

struct Case {
    const char* what;
    const char* script;
    const char* function;
    std::vector<std::string> words; // the first is replaced by the build's program
    const char* offered;            // exactly, sorted, one a line
};

class Completion : public ::testing::TestWithParam<Case> {
protected:
    win16::testing::TempPrefix prefix;
};

TEST_P(Completion, OffersTheWordsThatFit)
{
    Case c = GetParam();
    std::vector<std::string> words = c.words;
    if (words[0] == "dde" || words[0] == "win16ctl")
        words[0] = win16::testing::program(words[0]).string();
    EXPECT_EQ(complete(c.script, c.function, words), c.offered) << c.what;
}

const Case kCases[] = {
    {"dde verbs", "dde.bash", "_dde", {"dde", ""},
     "--help\n--version\nadvise\nexecute\nmonitor\npoke\nrequest\nrun\nserve\nwildconnect\n"},
    {"a verb's beginning", "dde.bash", "_dde", {"dde", "re"}, "request\n"},
    {"request's own option", "dde.bash", "_dde", {"dde", "request", "--r"}, "--raw\n"},
    {"serve's options", "dde.bash", "_dde", {"dde", "serve", "--d"}, "--delay\n"},
    {"monitor's options", "dde.bash", "_dde", {"dde", "monitor", "--s"}, "--seconds\n--service\n"},
    {"monitor's types", "dde.bash", "_dde", {"dde", "monitor", "--type", "XTYP_PO"}, "XTYP_POKE\n"},
    {"after a comma", "dde.bash", "_dde", {"dde", "monitor", "--type", "poke,adv"}, "advstart\nadvstop\n"},
    {"an unknown verb", "dde.bash", "_dde", {"dde", "bogus", ""}, "\n"},
    {"win16ctl verbs", "win16ctl.bash", "_win16ctl", {"win16ctl", "s"}, "screenshot\nselect\nset\n"},
    {"win16ctl wait's kinds", "win16ctl.bash", "_win16ctl", {"win16ctl", "wait", "m"}, "msgbox\n"},
    {"key names", "win16ctl.bash", "_win16ctl", {"win16ctl", "key", "1234", "pg"}, "pgdn\npgup\n"},
    {"run-ferret", "run-ferret.bash", "_run_ferret", {"scripts/run-ferret", "--"},
     "--build-dir\n--fast\n--help\n--no-build\n--x11\n"},
};

INSTANTIATE_TEST_SUITE_P(Bash, Completion, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name;
                             for (char ch : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The services and topics of the running desktop, quoted for the shell; none, and nothing
// started, when no desktop runs.
TEST(LiveCompletion, NamesComeFromTheRunningDesktopOnly)
{
    win16::testing::TempPrefix prefix;
    std::string dde = win16::testing::program("dde").string();
    EXPECT_EQ(complete("dde.bash", "_dde", {dde, "request", ""}), "\n");
    EXPECT_FALSE(fs::exists(win16::Prefix::runtime_dir_for(prefix.path()))) << "completion started a desktop";

    Child server(win16::testing::program("dde"), {"serve", "Ferret Test", "Sea rch", "Item=x"});
    ASSERT_TRUE(server.wait_for_output("ready\n", 20s)) << server.err();
    EXPECT_EQ(complete("dde.bash", "_dde", {dde, "request", "Ferret"}), "Ferret\\ Test\n");
    EXPECT_EQ(complete("dde.bash", "_dde", {dde, "poke", "--timeout", "10", "Ferret Test", ""}), "Sea\\ rch\n");
    // The service word as the shell hands it over after the user typed or completed it quoted.
    for (const char* typed : {"Ferret\\ Test", "\"Ferret Test\"", "'\\''Ferret Test'\\''"})
        EXPECT_EQ(complete("dde.bash", "_dde", {dde, "request", typed, "S"}), "Sea\\ rch\n") << typed;
    EXPECT_EQ(complete("dde.bash", "_dde", {dde, "monitor", "--service", "Fer"}), "Ferret Test\n");
    server.kill(SIGTERM);
    EXPECT_EQ(server.wait(20s).exit_code, 0);
}

} // namespace
