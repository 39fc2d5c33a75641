// USER end to end: the test program userdemo runs headless (or on the console) in a private
// desktop and is driven through win16ctl, as a person would drive it.
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <regex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::RunResult;
using win16::testing::TempPrefix;

namespace {

// Fixture for the tests below. Each test gets its own prefix, and the children it starts are
// locals of the test body, so they are destroyed before the prefix member is.
class UserTest : public ::testing::Test {
protected:
    TempPrefix prefix;

    // Hands back the result whatever the exit code, so tests that expect a refusal call this
    // directly and the others go through ok(). The 20 s limit leaves room for the 10 s wait that
    // wait_for() asks of win16ctl itself.
    RunResult ctl(const std::vector<std::string>& args)
    {
        return win16::testing::run(program("win16ctl"), args, "", 20s);
    }

    // Runs win16ctl and expects success.
    std::string ok(const std::vector<std::string>& args)
    {
        // EXPECT rather than ASSERT, because ASSERT macros can only return from a void function. A
        // failure is recorded and the test goes on with whatever was printed. args must not be
        // empty, since args[0] names the verb in the message.
        RunResult r = ctl(args);
        EXPECT_EQ(r.exit_code, 0) << "win16ctl " << args[0] << ": " << r.err;
        return r.out;
    }

    // Starts userdemo headless and returns once it has announced its main window, so a caller can
    // read the handle from out() straight away.
    std::unique_ptr<Child> start(const std::vector<std::string>& args = {})
    {
        auto child = std::make_unique<Child>(program("userdemo"), args,
                                             std::map<std::string, std::string>{{"WIN16_UI", "headless"}});
        EXPECT_TRUE(child->wait_for_output("ready hwnd=", 10s)) << child->err();
        // The wait above can succeed when only part of the line has arrived. Waiting for a newline
        // as well gives the digits after the marker time to come in, so field() does not read a
        // cut-off handle.
        child->wait_for_output("\n", 2s);
        return child;
    }

    // Returns the value after the first "name=" in the text, up to the next space or newline: for
    // "ready hwnd=1234" and "hwnd" that is "1234". It returns an empty string when the name is
    // absent, on which std::stoi would throw. The name goes into the pattern unescaped, so it must
    // hold no regex characters.
    static std::string field(const std::string& text, const std::string& name)
    {
        std::smatch m;
        std::regex re(name + "=([^ \n]*)");
        return std::regex_search(text, m, re) ? m[1].str() : "";
    }

    // Waits for `needle` in the child's output after position `from`, which it moves past it.
    static bool expect_output(Child& c, size_t& from, const std::string& needle, std::chrono::milliseconds timeout = 10s)
    {
        // The position moves only on a match, so a row of calls with the same variable checks that
        // the texts come in that order, and a repeated text has to be printed again to match
        // again.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The search comes before the deadline check, so output that is already there is found
            // even when the time is up.
            size_t at = c.out().find(needle, from);
            if (at != std::string::npos) {
                from = at + needle.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Serves as a pause of up to 50 ms between searches: the text is one the demo is not
            // expected to print. The search that counts is the find above, because it starts at
            // the caller's position.
            c.wait_for_output("\x01never", 50ms);
        }
    }

    // Lets win16ctl wait up to 10 s for a window of this kind and title, and returns the handle it
    // prints. On failure the result may be empty, which is why some callers assert on it before
    // they use it.
    std::string wait_for(const std::string& kind, const std::string& title)
    {
        RunResult r = ctl({"wait", "--timeout", "10", kind, title});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The handle is passed on as an argument to later win16ctl calls, so the line end must not
        // stay attached to it.
        std::string h = r.out;
        while (!h.empty() && (h.back() == '\n'))
            h.pop_back();
        return h;
    }
};

TEST_F(UserTest, ListsAndDumpsTheMainWindow)
{
    auto demo = start();
    // The demo prints its handle in decimal and the JSON holds it as a plain number, so the text
    // can be pasted into the expected string unchanged.
    std::string hwnd = field(demo->out(), "hwnd");
    std::string list = ok({"list"});
    EXPECT_NE(list.find("{\"hwnd\":" + hwnd + ",\"pid\":" + std::to_string(demo->pid()) +
                        ",\"kind\":\"window\",\"class\":\"UserDemoClass\",\"title\":\"User Demo\""),
              std::string::npos)
        << list;

    std::string dump = ok({"dump", hwnd});
    EXPECT_NE(dump.find("\"class\":\"LISTBOX\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"items\":[\"alpha\",\"Beta\",\"gamma\"],\"selection\":-1"), std::string::npos) << dump;
    // The doubled backslash makes the expected text hold a backslash and a t, which is how JSON
    // writes the tab between a menu item's label and its shortcut.
    EXPECT_NE(dump.find("\"text\":\"&Dialog...\\tCtrl+D\",\"id\":1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"text\":\"&Grayed\",\"id\":6,\"grayed\":true"), std::string::npos) << dump;
}

TEST_F(UserTest, ListBoxPicksNotifyTheirOwner)
{
    auto demo = start();
    std::string hwnd = field(demo->out(), "hwnd");
    size_t at = 0;
    // Items count from 0, so 1 is "Beta". The list holds three items, which makes 3, tried further
    // down, the first index out of range.
    ok({"select", hwnd, "100", "1"});
    EXPECT_TRUE(expect_output(*demo, at, "list code=1 sel=1")) << demo->out(); // LBN_SELCHANGE
    // A double pick has to report the selection change first and the double click after it. The
    // moving position in the two checks below enforces that order.
    ok({"select", hwnd, "100", "2", "--double"});
    EXPECT_TRUE(expect_output(*demo, at, "list code=1 sel=2")) << demo->out();
    EXPECT_TRUE(expect_output(*demo, at, "list code=2 sel=2")) << demo->out(); // LBN_DBLCLK
    EXPECT_NE(ok({"dump", hwnd}).find("\"selection\":2"), std::string::npos);

    RunResult bad = ctl({"select", hwnd, "100", "3"});
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.err.find("no item 3"), std::string::npos) << bad.err;
    bad = ctl({"select", hwnd, "999", "0"});
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.err.find("no control 999"), std::string::npos) << bad.err;
}

TEST_F(UserTest, ModalDialogRunsTheQueueAndReportsItsControls)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    size_t at = 0;
    ok({"key", main, "ctrl+d"}); // the accelerator, through the program's own loop and hook
    std::string dlg = wait_for("dialog", "Test Dialog");
    ASSERT_FALSE(dlg.empty());
    EXPECT_TRUE(expect_output(*demo, at, "dlg init param=42"));

    // The owner is disabled while the dialog runs: its commands are refused.
    std::string main_dump = ok({"dump", main});
    EXPECT_NE(main_dump.find("\"enabled\":false"), std::string::npos) << main_dump;
    // Uses ctl() because the refusal is the expected outcome. The same command 3 is accepted in
    // other tests, where no dialog has disabled the window.
    RunResult refused = ctl({"command", main, "3"});
    EXPECT_NE(refused.exit_code, 0);

    // Eleven letters go in and the first eight stay: "abcdefgh" is what both the dump and the
    // program's own report must show.
    ok({"set", dlg, "203", "abcdefghijk"}); // the limit is 8
    // The button is named by its caption without the ampersand; the dump below shows the full text
    // "&Enable".
    ok({"click", dlg, "Enable"});
    EXPECT_TRUE(expect_output(*demo, at, "dlg command id=201 code=0")) << demo->out(); // BN_CLICKED
    ok({"select", dlg, "204", "2"});
    EXPECT_TRUE(expect_output(*demo, at, "dlg command id=204 code=1")) << demo->out(); // LBN_SELCHANGE
    std::string dump = ok({"dump", dlg});
    EXPECT_NE(dump.find("\"id\":203,\"class\":\"EDIT\",\"text\":\"abcdefgh\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"id\":201,\"class\":\"BUTTON\",\"text\":\"&Enable\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"checked\":true"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"id\":205,\"class\":\"STATIC\",\"text\":\"Centred Title\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"items\":[\"one\",\"two\",\"three\"],\"selection\":2"), std::string::npos) << dump;

    // Enter presses the default button.
    ok({"key", dlg, "enter"});
    EXPECT_TRUE(expect_output(*demo, at, "dlg ok name=abcdefgh checked=1 sel=2")) << demo->out();
    // Fatal on failure, because the next step subtracts from the position. Had nothing matched,
    // the text cut out there would not begin at this report.
    ASSERT_TRUE(expect_output(*demo, at, "dialog result=1 ticks=")) << demo->out();
    // WM_TIMER kept coming while the dialog's own loop ran, and that loop called the
    // message-filter hook.
    std::string tail = demo->out().substr(at - std::string("ticks=").size());
    EXPECT_GT(std::stoi(field(tail, "ticks")), 0) << tail;
    EXPECT_GT(std::stoi(field(tail, "hooks")), 0) << tail;
    EXPECT_NE(ok({"dump", main}).find("\"enabled\":true"), std::string::npos);
}

TEST_F(UserTest, DialogKeyboardMovesTheFocusAndEscapeCancels)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    size_t at = 0;
    ok({"command", main, "1"});
    std::string dlg = wait_for("dialog", "Test Dialog");
    // Asks the running dialog again on each call, so every check sees the focus as it is after the
    // key just sent. It gives -1 when no control has the focus.
    auto focused_id = [&] {
        std::string d = ok({"dump", dlg});
        std::smatch m;
        // Excluding braces between the id and the focus mark keeps the match inside one JSON
        // object. Otherwise the id of an earlier control could be paired with the focus of a later
        // one.
        std::regex re("\"id\":(\\d+),[^{}]*\"focus\":true");
        return std::regex_search(d, m, re) ? std::stoi(m[1].str()) : -1;
    };
    EXPECT_EQ(focused_id(), 201); // the first tab stop
    ok({"key", dlg, "tab"});
    EXPECT_EQ(focused_id(), 203);
    // Two tabs in one call go from 203 over 204 to 206. The shift+tab that follows lands on 204
    // and so confirms the stop in between.
    ok({"key", dlg, "tab", "tab"});
    EXPECT_EQ(focused_id(), 206);
    ok({"key", dlg, "shift+tab"});
    EXPECT_EQ(focused_id(), 204);
    ok({"key", dlg, "alt+n"}); // the label's mnemonic gives the focus to the field after it
    EXPECT_EQ(focused_id(), 203);
    // An argument that names no key is typed as text. With its eight characters this one just fits
    // the limit of field 203.
    ok({"key", dlg, "hi there"});
    EXPECT_NE(ok({"dump", dlg}).find("\"text\":\"hi there\""), std::string::npos);
    // Five backspaces remove "there" and leave "hi " with its blank; the three letters then make
    // it "hi hey".
    ok({"key", dlg, "backspace", "backspace", "backspace", "backspace", "backspace", "h", "e", "y"});
    EXPECT_NE(ok({"dump", dlg}).find("\"text\":\"hi hey\""), std::string::npos);
    ok({"key", dlg, "esc"});
    EXPECT_TRUE(expect_output(*demo, at, "dlg cancel"));
    EXPECT_TRUE(expect_output(*demo, at, "dialog result=2")) << demo->out();
}

TEST_F(UserTest, ADialogThatIgnoresCancelStaysOpenAndEnterPressesItsDefaultButton)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    size_t at = 0;
    ok({"command", main, "8"});
    std::string dlg = wait_for("dialog", "About Demo");
    // While it runs, its owner takes no keys and cannot be closed.
    EXPECT_NE(ctl({"key", main, "ctrl+d"}).exit_code, 0);
    EXPECT_NE(ctl({"close", main}).exit_code, 0);
    // Escape and Close each reach the dialog as command 2. Since the position moves past the first
    // report, the second check is met only by a second one.
    ok({"key", dlg, "esc"});
    EXPECT_TRUE(expect_output(*demo, at, "about command 2")) << demo->out();
    ok({"close", dlg}); // the system menu's Close is Cancel too
    EXPECT_TRUE(expect_output(*demo, at, "about command 2")) << demo->out();
    EXPECT_NE(ok({"list"}).find("\"title\":\"About Demo\""), std::string::npos);
    ok({"key", dlg, "enter"});
    EXPECT_TRUE(expect_output(*demo, at, "about command 1")) << demo->out();
    // The result is 0 although command 1 ended the dialog, so the value returned here is not the
    // number of the button pressed.
    EXPECT_TRUE(expect_output(*demo, at, "about result=0")) << demo->out();
    EXPECT_EQ(ok({"list"}).find("About Demo"), std::string::npos);
}

TEST_F(UserTest, GrayedCommandsAreRefusedEvenByAccelerators)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    // A grayed command is tried in two ways. Sent directly, win16ctl refuses it with an error;
    // sent as an accelerator, the key itself is accepted and the command behind it must not run.
    RunResult r = ctl({"command", main, "6"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("grayed"), std::string::npos) << r.err;
    ok({"key", main, "ctrl+g"});
    // Without such a marker the check for missing output could pass merely because the demo had
    // not yet got to the key.
    ok({"command", main, "99"}); // a later command marks the point where the key was handled
    size_t at = 0;
    EXPECT_TRUE(expect_output(*demo, at, "command 99"));
    EXPECT_EQ(demo->out().find("grayed command ran"), std::string::npos);
}

TEST_F(UserTest, MessageBoxWaitsForItsAnswerWhileTheQueueRuns)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    size_t at = 0;
    ok({"key", main, "f5"});
    std::string box = wait_for("msgbox", "User Demo");
    std::string list = ok({"list"});
    EXPECT_NE(list.find("\"kind\":\"msgbox\",\"class\":\"#32770\",\"title\":\"User Demo\",\"text\":\"Proceed with the test?\","
                        "\"icon\":\"exclamation\",\"buttons\":[\"OK\",\"Cancel\"]"),
              std::string::npos)
        << list;
    // Leaves the box open long enough for timer messages to arrive, so that the tick count checked
    // below can be above 0.
    std::this_thread::sleep_for(100ms);
    // A button the box does not have is refused and the box stays open, as the next answer shows.
    // That one is written in small letters and still matches "Cancel".
    RunResult wrong = ctl({"answer", box, "Retry"});
    EXPECT_NE(wrong.exit_code, 0);
    ok({"answer", box, "cancel"});
    ASSERT_TRUE(expect_output(*demo, at, "box result=2 ticks=")) << demo->out();
    // 6 is the length of "ticks=", so the text handed to field() begins with the counter of this
    // very report.
    EXPECT_GT(std::stoi(field(demo->out().substr(at - 6), "ticks")), 0);

    // Enter takes the default button; Escape in a box with only OK answers OK.
    ok({"command", main, "3"});
    box = wait_for("msgbox", "User Demo");
    ok({"key", box, "enter"});
    EXPECT_TRUE(expect_output(*demo, at, "box result=1"));
    ok({"command", main, "7"});
    box = wait_for("msgbox", "User Demo");
    EXPECT_NE(ok({"list"}).find("\"icon\":\"information\",\"buttons\":[\"OK\"]"), std::string::npos);
    ok({"key", box, "esc"});
    EXPECT_TRUE(expect_output(*demo, at, "info result=1"));
}

TEST_F(UserTest, FindDialogReportsFindNextAndItsEnd)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    size_t at = 0;
    ok({"command", main, "4"});
    std::string dlg = wait_for("dialog", "Find String"); // the hook's WM_INITDIALOG renamed it
    std::string dump = ok({"dump", dlg});
    // The hook's dialog leaves these controls out of the dump. The comma after each number keeps
    // 102 from matching a longer id such as 1020.
    for (const char* hidden : {"\"id\":102,", "\"id\":103,", "\"id\":104,", "\"id\":105,", "\"id\":106,"})
        EXPECT_EQ(dump.find(hidden), std::string::npos) << hidden << " in " << dump;
    EXPECT_NE(dump.find("\"text\":\"&Find Next\",\"style\":"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"limit\":7"), std::string::npos) << dump; // wFindWhatLen - 1

    // The limit of 7 cuts this text to "needle " with the blank at its end, which is why the
    // expected notices below hold that blank.
    ok({"set", dlg, "101", "needle in a haystack"});
    ok({"click", dlg, "Find Next"});
    EXPECT_TRUE(expect_output(*demo, at, "find notice flags=0x1C108 text=needle ")) << demo->out();

    // The next dialog opens with the last text; closing it reports the end and nothing else.
    ok({"command", main, "4"});
    dlg = wait_for("dialog", "Find String");
    EXPECT_NE(ok({"dump", dlg}).find("\"id\":101,\"class\":\"EDIT\",\"text\":\"needle \""), std::string::npos);
    ok({"close", dlg});
    // Both notices share 0x1C100 and differ in what is added: 0x08 when Find Next was pressed,
    // 0x40 when the dialog ends.
    EXPECT_TRUE(expect_output(*demo, at, "find notice flags=0x1C140 text=needle ")) << demo->out();
    // The search starts after the end notice, so the Find Next notice from the first dialog, which
    // has the same flags, does not count.
    EXPECT_EQ(demo->out().find("0x1C108", at), std::string::npos);
}

TEST_F(UserTest, ModelessDialogTakesKeysThroughTheProgramsLoop)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    size_t at = 0;
    ok({"command", main, "2"});
    std::string dlg = wait_for("dialog", "Test Dialog");
    EXPECT_NE(ok({"dump", main}).find("\"enabled\":true"), std::string::npos); // modeless: owner stays enabled
    // The focus starts on 201, so one tab brings it to the edit field 203, where the letter is
    // then typed.
    ok({"key", dlg, "tab", "x"});
    EXPECT_NE(ok({"dump", dlg}).find("\"id\":203,\"class\":\"EDIT\",\"text\":\"x\""), std::string::npos);
    ok({"key", dlg, "enter"});
    EXPECT_TRUE(expect_output(*demo, at, "modeless end 1")) << demo->out();
}

TEST_F(UserTest, FindWindowAndShowWindowReachAnotherProgram)
{
    auto hidden = start({"hidden"});
    std::string hwnd = field(hidden->out(), "hwnd");
    EXPECT_NE(ok({"dump", hwnd}).find("\"visible\":false"), std::string::npos);

    RunResult found = win16::testing::run(program("userdemo"), {"find", "Hidden", "Demo"}, "", 20s, {{"WIN16_UI", "headless"}});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_NE(found.out.find("found=" + hwnd), std::string::npos) << found.out;
    bool visible = false;
    // The window belongs to another process and may be shown only after the finding program has
    // ended, so its state is polled, up to 100 times with 50 ms between, about 5 s.
    for (int i = 0; i < 100 && !visible; ++i) {
        visible = ok({"dump", hwnd}).find("\"visible\":true") != std::string::npos;
        if (!visible)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(visible);

    RunResult none = win16::testing::run(program("userdemo"), {"find", "Nobody"}, "", 20s, {{"WIN16_UI", "headless"}});
    EXPECT_NE(none.out.find("found=0"), std::string::npos) << none.out;
}

TEST_F(UserTest, CloseEndsTheProgramThroughItsWindowProcedure)
{
    auto demo = start();
    std::string main = field(demo->out(), "hwnd");
    ok({"close", main});
    RunResult r = demo->wait(10s);
    EXPECT_EQ(r.exit_code, 7); // WM_DESTROY posted the quit message with 7
    EXPECT_NE(demo->out().find("quit 7"), std::string::npos);
    // The program has ended by now, so its handle must no longer lead to a window, and win16ctl
    // reports that with exit code 1.
    RunResult gone = ctl({"dump", main});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(gone.err.find("no window"), std::string::npos) << gone.err;
}

TEST_F(UserTest, AHeadlessBoxNobodySeesTakesItsDefaultAtOnceAndIsLogged)
{
    // No terminal program of the desktop shows it, and no automation is waited for.
    RunResult r = win16::testing::run(program("userdemo"), {"boxes"}, "", 20s,
                                      {{"WIN16_UI", "headless"}, {"WIN16_HEADLESS_BOXES", ""}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The box text has a line break after "First box", as the console test below shows. In the log
    // it becomes a blank, so the whole message stays on one line.
    EXPECT_NE(r.err.find("userdemo: message box \"USERDEMO\": First box with two lines\n"
                         "userdemo: answered OK at once"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("first=1"), std::string::npos) << r.err; // OK, the default, not Cancel
    EXPECT_NE(r.err.find("message box \"USERDEMO\": Second box\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("second=1"), std::string::npos) << r.err;
}

// SIGTERM ends userdemo askclose (whose main window asks in a box before it closes) whatever
// is open when it comes: the closing box is answered, an open box or dialog ends it at once.
struct TerminationCase {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores, and each name once.
    const char* name;
    const char* open_kind; // what is open when the signal comes: "" (nothing), "msgbox", "dialog"
    int exit_code;
    const char* out; // what the program reported on its way out
};

// UserTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class Termination : public UserTest, public ::testing::WithParamInterface<TerminationCase> {};

TEST_P(Termination, EndsTheProgramWhateverBoxesAreOpen)
{
    auto demo = start({"askclose"});
    std::string main = field(demo->out(), "hwnd");
    std::string kind = GetParam().open_kind;
    if (kind == "msgbox") {
        ok({"command", main, "3"});
        // The signal must not be sent before the box is really open, or this case would test the
        // same thing as the one with nothing open.
        ASSERT_FALSE(wait_for("msgbox", "User Demo").empty());
    } else if (kind == "dialog") {
        ok({"key", main, "ctrl+d"});
        ASSERT_FALSE(wait_for("dialog", "Test Dialog").empty());
    }
    demo->kill(SIGTERM);
    RunResult r = demo->wait(20s);
    EXPECT_FALSE(r.timed_out) << "still running with a box open: " << ctl({"list"}).out;
    EXPECT_EQ(r.exit_code, GetParam().exit_code) << demo->err();
    EXPECT_NE(demo->out().find(GetParam().out), std::string::npos) << demo->out();
    // Only with nothing open does the program get as far as its closing question, which is then
    // answered for it and logged.
    if (kind.empty()) {
        EXPECT_NE(demo->err().find("answered OK at once: the program is ending"), std::string::npos) << demo->err();
    }
}

// With nothing open the window closes in the ordinary way and the exit code is the 7 from its quit
// message. With a box or dialog open the program ends at once with 0, and the expected text is one
// printed before the signal.
INSTANTIATE_TEST_SUITE_P(
    Open, Termination,
    ::testing::Values(TerminationCase{"Nothing", "", 7, "close box result=1\nquit 7"},
                      TerminationCase{"AMessageBox", "msgbox", 0, "ready hwnd="},
                      TerminationCase{"ADialog", "dialog", 0, "dlg init"}),
    [](const auto& info) { return std::string(info.param.name); });

// The input is all that standard input holds before it ends. The other two texts are looked for on
// standard error, where the demo reports each box's result: 1 for OK, 2 for Cancel.
struct ConsoleCase {
    const char* name;
    const char* input;
    const char* first;
    const char* second;
};

class ConsoleBoxes : public UserTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleBoxes, AnswersComeFromStandardInput)
{
    // No WIN16_UI: a program that makes no window gets the console.
    RunResult r = win16::testing::run(program("userdemo"), {"boxes"}, GetParam().input, 20s, {{"WIN16_UI", ""}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Angle brackets mark the default button and square brackets the others. The boxes are drawn
    // on standard output, while the results go to standard error.
    EXPECT_NE(r.out.find("---- USERDEMO ----\nFirst box\nwith two lines\n<OK>  [Cancel]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("---- (i) USERDEMO ----\nSecond box\n<OK>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(GetParam().first), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().second), std::string::npos) << r.err;
}

// When the input ends, a box with Cancel gives 2 and one with only OK gives 1. In
// UnknownAsksAgain, "what" fits no button and the first box asks again, "c" is enough for Cancel,
// and "OK" is left for the second box.
INSTANTIATE_TEST_SUITE_P(Inputs, ConsoleBoxes,
                         ::testing::Values(ConsoleCase{"EndOfInput", "", "first=2", "second=1"},
                                           ConsoleCase{"OkThenEnd", "ok\n", "first=1", "second=1"},
                                           ConsoleCase{"EmptyLinesTakeDefaults", "\n\n", "first=1", "second=1"},
                                           ConsoleCase{"UnknownAsksAgain", "what\nc\nOK\n", "first=2", "second=1"},
                                           ConsoleCase{"LastLineWithoutFeed", "Cancel", "first=2", "second=1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A socket file bound at `path` with nobody listening on it: what a killed program leaves.
void leave_socket(const std::filesystem::path& path)
{
    // bind() creates the socket file and closing the descriptor does not remove it. As listen() is
    // never called, a connection to the path is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    // Strictly less, because the copy below also takes the terminating zero.
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

TEST_F(UserTest, ListingSkipsAndClearsSocketsLeftByKilledPrograms)
{
    namespace fs = std::filesystem;
    fs::path dir = win16::Prefix::runtime_dir_for(prefix.path());
    // A program's socket carries its process id in its name, so the test can work out the path of
    // each one and plant files for ids of its choice.
    auto sock = [&](pid_t pid) { return dir / ("user-" + std::to_string(pid) + ".sock"); };
    auto live = start();
    auto killed = start();
    auto termed = start();
    pid_t killed_pid = killed->pid(), termed_pid = termed->pid();
    killed->kill(SIGKILL);
    killed->wait(5s);
    // A request to end closes the program's window: it leaves in order and takes its socket along.
    termed->kill(SIGTERM);
    RunResult termed_end = termed->wait(5s);
    // No signal number here means that the program exited by itself after the request and was not
    // struck down by it.
    EXPECT_EQ(termed_end.signal, 0);
    EXPECT_EQ(termed_end.exit_code, 7) << "the demo's WM_DESTROY quits with 7";
    EXPECT_FALSE(fs::exists(sock(termed_pid)));
    ASSERT_TRUE(fs::exists(sock(killed_pid))); // it had no chance to clean up
    // A program that has ended but is not reaped yet serves nobody either.
    pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    // _exit() ends the copy without running exit handlers or flushing the output buffers it
    // inherited, which belong to the test process.
    if (zombie == 0)
        ::_exit(0);
    bool dead = false;
    for (int i = 0; i < 200 && !dead; ++i) {
        // The state letter comes two characters after the bracket that closes the program name, as
        // in "123 (name) Z". The last bracket is searched for because the name may hold brackets
        // itself. An unreadable file gives an empty line and counts as not dead yet.
        std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
        std::string line;
        std::getline(stat, line);
        dead = line.rfind(')') != std::string::npos && line[line.rfind(')') + 2] == 'Z';
        if (!dead)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(dead);
    leave_socket(sock(zombie));
    // A living process's socket that refuses (a program between bind and listen) is skipped
    // but kept; files not named as ours are not touched whatever their names hold.
    leave_socket(sock(::getpid()));
    // For a killed process 1234 these are user-1234x.sock, user-01234.sock and other-1234.sock.
    // Each holds a dead process's number, so a looser reading of the name would delete them.
    for (std::string odd : {"user-" + std::to_string(killed_pid) + "x.sock", "user-0" + std::to_string(killed_pid) + ".sock",
                            "other-" + std::to_string(killed_pid) + ".sock"})
        prefix.write_file(dir / odd, "");

    // The zombie is reaped only after this call, so that win16ctl meets it in that state and its
    // number cannot pass to a new process in the meantime.
    RunResult r = ctl({"list"});
    ::waitpid(zombie, nullptr, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"pid\":" + std::to_string(live->pid())), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"pid\":" + std::to_string(killed_pid)), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(sock(killed_pid)));
    EXPECT_FALSE(fs::exists(sock(zombie)));
    EXPECT_TRUE(fs::exists(sock(::getpid())));
    EXPECT_TRUE(fs::exists(sock(live->pid())));
    for (std::string odd : {"user-" + std::to_string(killed_pid) + "x.sock", "user-0" + std::to_string(killed_pid) + ".sock",
                            "other-" + std::to_string(killed_pid) + ".sock"})
        EXPECT_TRUE(fs::exists(dir / odd)) << odd;
    // Finding a window across programs goes past the refusing socket too.
    RunResult found = win16::testing::run(program("userdemo"), {"find", "User Demo"}, "", 20s,
                                          {{"WIN16_UI", "headless"}});
    EXPECT_NE(found.out.find("found=" + field(live->out(), "hwnd")), std::string::npos) << found.out;
}

TEST_F(UserTest, Win16ctlShowsHandlesInHexadecimalAndTakesBothForms)
{
    auto demo = start();
    std::string decimal = field(demo->out(), "hwnd");
    char hex[16];
    // At least four capital hex digits: 291 becomes 0x0123. The same form is expected from
    // win16ctl, so the strings can be compared directly.
    std::snprintf(hex, sizeof hex, "0x%04X", unsigned(std::stoul(decimal)));
    EXPECT_EQ(wait_for("window", "User Demo"), hex);
    // Separates texts that are no handle from handles without a window. 0x10000 is one more than
    // 16 bits can hold and is refused as a handle, while 65535 still fits, is looked up and is
    // reported missing as 0xFFFF.
    struct Case {
        std::string handle;
        int exit_code;
        std::string err; // a text standard error holds
    } const cases[] = {
        {hex, 0, ""},
        {decimal, 0, ""},
        {"0X" + std::string(hex + 2), 0, ""},
        {"0" + decimal, 0, ""}, // a leading zero is still decimal, not octal
        {"0x", 1, "not a window handle: 0x"},
        {"xyz", 1, "not a window handle: xyz"},
        {"0", 1, "not a window handle: 0"},
        {"0x10000", 1, "not a window handle: 0x10000"},
        {"65535", 1, "no window 0xFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle);
        RunResult r = ctl({"dump", c.handle});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.exit_code == 0) {
            EXPECT_NE(r.out.find("\"class\":\"UserDemoClass\""), std::string::npos) << r.out;
        }
    }
}

TEST_F(UserTest, Win16ctlRejectsWhatDoesNotExist)
{
    // No demo is started in this test, so even a well-formed handle finds no window.
    RunResult r = ctl({"dump", "0x7F01"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no window 0x7F01"), std::string::npos) << r.err;
    r = ctl({"frobnicate"});
    EXPECT_NE(r.exit_code, 0);
    // The timeout takes fractions of a second. Running out of time counts as a failure with exit
    // code 1, so a script can tell it from a window found.
    r = ctl({"wait", "--timeout", "0.2", "dialog", "Nothing"});
    EXPECT_EQ(r.exit_code, 1);
    // Help must work for each of these verbs without its usual arguments, and must go to standard
    // output with exit code 0.
    for (const char* verb : {"list", "dump", "command", "key", "set", "click", "select", "answer", "wait", "close"}) {
        r = ctl({verb, "--help"});
        EXPECT_EQ(r.exit_code, 0) << verb;
        EXPECT_NE(r.out.find(std::string("usage: win16ctl ") + verb), std::string::npos) << r.out;
    }
}

} // namespace
