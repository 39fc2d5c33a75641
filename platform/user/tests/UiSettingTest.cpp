// WIN16_UI: the documented values in any case, anything else refused at once with one line and
// exit code 2; and a windowed program with no terminal, no display and no setting says that it
// runs headless and how to reach it.
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::TempPrefix;

namespace {

struct UiCase {
    const char* name;
    const char* value;
    bool accepted;
};

class UiSetting : public ::testing::TestWithParam<UiCase> {
protected:
    TempPrefix prefix;
};

long lines_of(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST_P(UiSetting, IsTakenWithoutRegardToCaseOrRefused)
{
    const UiCase& c = GetParam();
    // No display either way (x11 without one is a test of its own).
    std::map<std::string, std::string> env{{"WIN16_UI", c.value}, {"DISPLAY", ""}};
    if (c.accepted) {
        Child demo(program("userdemo"), {}, env);
        EXPECT_TRUE(demo.wait_for_output("ready hwnd=", 10s)) << demo.err();
        demo.kill(SIGTERM);
        auto r = demo.wait(10s);
        EXPECT_EQ(r.err.find("is not a user interface"), std::string::npos) << r.err;
        return;
    }
    // Refused before anything else, by a windowed program and by one that only shows boxes.
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"boxes"}}) {
        SCOPED_TRACE(args.empty() ? "windowed" : "boxes only");
        Child demo(program("userdemo"), args, env);
        auto r = demo.wait(10s);
        EXPECT_FALSE(r.timed_out) << "a wrong WIN16_UI left the program running";
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(lines_of(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(std::string("WIN16_UI=") + c.value + " is not a user interface"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("ready"), std::string::npos) << "it ran: " << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, UiSetting,
                         ::testing::Values(UiCase{"tty_upper", "TTY", true}, UiCase{"headless_mixed", "Headless", true},
                                           UiCase{"console", "console", true},
                                           UiCase{"text", "text", false}, UiCase{"bogus", "bogus", false},
                                           UiCase{"trailing_blank", "tty ", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// X11 asked for by name with a display that cannot be opened (none named, or one nobody
// serves): the program says so and ends with exit code 1 rather than run on invisibly.
TEST(UiX11, AskedForByNameWithoutADisplayEndsTheProgram)
{
    TempPrefix prefix;
    for (const char* display : {"", ":59999"}) {
        for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"boxes"}}) {
            SCOPED_TRACE(std::string("DISPLAY=") + display + (args.empty() ? " windowed" : " boxes only"));
            Child demo(program("userdemo"), args, {{"WIN16_UI", "X11"}, {"DISPLAY", display}});
            auto r = demo.wait(10s);
            EXPECT_FALSE(r.timed_out) << "it ran on without a display";
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_EQ(lines_of(r.err), 1) << r.err;
            EXPECT_TRUE(r.err.find("cannot open the display") != std::string::npos ||
                        r.err.find("no X11 support") != std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("ready"), std::string::npos) << "it ran: " << r.out;
        }
    }
}

TEST(UiDefault, AWindowedProgramWithNoTerminalSaysItRunsHeadless)
{
    TempPrefix prefix;
    // Standard input is a pipe, there is no display and no setting.
    Child demo(program("userdemo"), {}, {{"WIN16_UI", ""}, {"DISPLAY", ""}});
    ASSERT_TRUE(demo.wait_for_output("ready hwnd=", 10s)) << demo.err();
    demo.kill(SIGTERM);
    auto r = demo.wait(10s);
    EXPECT_EQ(lines_of(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("userdemo: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("running headless"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("win16ctl list"), std::string::npos) << r.err;

    // Told to run headless, it says nothing.
    Child quiet(program("userdemo"), {}, {{"WIN16_UI", "headless"}, {"DISPLAY", ""}});
    ASSERT_TRUE(quiet.wait_for_output("ready hwnd=", 10s)) << quiet.err();
    quiet.kill(SIGTERM);
    EXPECT_EQ(quiet.wait(10s).err, "");
}

TEST(Screenshot, AWindowWithoutPixelsSaysWhyThereIsNoPicture)
{
    TempPrefix prefix;
    Child demo(program("userdemo"), {}, {{"WIN16_UI", "headless"}, {"DISPLAY", ""}});
    ASSERT_TRUE(demo.wait_for_output("ready hwnd=", 10s)) << demo.err();
    demo.wait_for_output("\n", 2s);
    std::string hwnd = demo.out().substr(demo.out().find("ready hwnd=") + 11);
    hwnd = hwnd.substr(0, hwnd.find_first_of(" \n"));
    auto file = prefix.scratch("shots") / "window.png";
    auto r = win16::testing::run(program("win16ctl"), {"screenshot", hwnd, file.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the headless backend draws no pixels"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file)) << "an empty picture was written";
    demo.kill(SIGTERM);
    demo.wait(10s);
}

} // namespace
