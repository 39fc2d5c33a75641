// The tty backend in a real terminal: userdemo runs in a tmux session of its own, the test types
// at it with send-keys and reads the screen back with capture-pane.
#include "win16/core/Prefix.h"
#include "win16/testing/Utf8.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using win16::testing::program;
using win16::testing::RunResult;
using win16::testing::TempPrefix;

namespace {

// A UTF-8 locale that every Debian system has.
constexpr const char* kUtf8Locale = "C.UTF-8";

std::u32string decode(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0xFu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        out += cp;
        i += len;
    }
    return out;
}

std::string encode(const std::u32string& s)
{
    std::string out;
    for (char32_t cp : s)
        win16::testing::append_utf8(out, cp);
    return out;
}

class TtyTest : public ::testing::Test {
protected:
    TempPrefix prefix;
    std::string m_server; // tmux's socket, in the test's own directory
    std::filesystem::path m_log;

    void SetUp() override
    {
        if (win16::testing::run("/usr/bin/env", {"tmux", "-V"}).exit_code != 0)
            GTEST_SKIP() << "tmux is not installed";
        m_log = prefix.scratch("tty") / "events.log";
        m_server = (prefix.scratch("tty") / "tmux").string();
    }

    void TearDown() override { tmux({"kill-server"}); }

    // tmux runs in a UTF-8 locale whatever the test's own is, so that the screen it gives back
    // holds what the program drew.
    RunResult tmux(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"LC_ALL=" + std::string(kUtf8Locale), "tmux", "-S", m_server});
        return win16::testing::run("/usr/bin/env", args, "", 10s);
    }

    // userdemo in a tmux pane of that size, in `locale` (the terminal of a UTF-8 locale unless
    // a test asks for another).
    void start(int cols = 80, int rows = 25, const std::string& locale = kUtf8Locale)
    {
        std::string command = "env LC_ALL=" + locale + " WIN16_PREFIX='" + prefix.path().string() + "' USERDEMO_LOG='" +
                              m_log.string() + "' '" + program("userdemo").string() + "'; sleep 30";
        RunResult r = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), command});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(wait_log("ready hwnd=")) << log();
        ASSERT_TRUE(wait_screen("User Demo"));
    }

    void keys(const std::vector<std::string>& k)
    {
        std::vector<std::string> args{"send-keys", "-t", "0"};
        args.insert(args.end(), k.begin(), k.end());
        tmux(args);
    }

    // A left click at a cell, as an xterm mouse report: ESC [ M, then button, column and row,
    // each plus 32 (1-based).
    void click(int col, int row)
    {
        std::string press = "\x1b[M" + std::string(1, char(32 + 0)) + char(32 + col + 1) + char(32 + row + 1);
        std::string release = "\x1b[M" + std::string(1, char(32 + 3)) + char(32 + col + 1) + char(32 + row + 1);
        keys({"-l", press + release});
    }

    // Row and column of the first place `text` stands on the screen, or {-1, -1}.
    std::pair<int, int> find_on_screen(const std::u32string& text)
    {
        auto lines = screen();
        for (size_t r = 0; r < lines.size(); ++r)
            if (auto c = lines[r].find(text); c != std::u32string::npos)
                return {int(r), int(c)};
        return {-1, -1};
    }

    std::vector<std::u32string> screen()
    {
        RunResult r = tmux({"capture-pane", "-p", "-t", "0"});
        std::vector<std::u32string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(decode(line));
        return lines;
    }

    // The text in `width` cells from (row, col) of the screen.
    std::string at(int row, int col, int width)
    {
        auto lines = screen();
        if (row >= int(lines.size()))
            return "";
        std::u32string line = lines[size_t(row)];
        line.resize(std::max<size_t>(line.size(), size_t(col + width)), U' ');
        return encode(line.substr(size_t(col), size_t(width)));
    }

    std::string dump()
    {
        std::string out;
        for (const auto& l : screen())
            out += encode(l) + "\n";
        return out;
    }

    bool wait_screen(const std::string& needle)
    {
        for (int i = 0; i < 100; ++i) {
            if (dump().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string log()
    {
        std::ifstream in(m_log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool wait_log(const std::string& needle)
    {
        for (int i = 0; i < 100; ++i) {
            if (log().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // One cell of the screen with the attributes the terminal shows it in.
    struct Cell {
        char32_t ch = U' ';
        int fg = -1, bg = -1; // -1: the terminal's default
        bool bold = false, underline = false, dim = false;
    };

    // A row of the screen read back with its attributes (capture-pane -e writes them as SGR
    // sequences before the characters they apply to).
    std::vector<Cell> cells(int row)
    {
        RunResult r = tmux({"capture-pane", "-e", "-p", "-t", "0"});
        std::istringstream in(r.out);
        std::string line;
        for (int i = 0; i <= row && std::getline(in, line); ++i) {
        }
        std::vector<Cell> out;
        Cell pen;
        std::u32string text = decode(line);
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != U'\x1b' || i + 1 >= text.size() || text[i + 1] != U'[') {
                pen.ch = text[i];
                out.push_back(pen);
                continue;
            }
            size_t end = text.find(U'm', i);
            std::string params = encode(text.substr(i + 2, end - i - 2));
            i = end;
            std::vector<int> codes;
            std::istringstream ps(params);
            for (std::string part; std::getline(ps, part, ';');)
                codes.push_back(part.empty() ? 0 : std::stoi(part));
            if (codes.empty())
                codes.push_back(0);
            for (size_t k = 0; k < codes.size(); ++k) {
                int c = codes[k];
                if (c == 0)
                    pen = Cell{};
                else if (c == 1)
                    pen.bold = true;
                else if (c == 4)
                    pen.underline = true;
                else if (c == 2)
                    pen.dim = true;
                else if (c == 22)
                    pen.bold = pen.dim = false;
                else if (c == 24)
                    pen.underline = false;
                else if (c >= 30 && c <= 37)
                    pen.fg = c - 30;
                else if (c >= 90 && c <= 97)
                    pen.fg = 8 + c - 90; // the bright colours
                else if (c == 39)
                    pen.fg = -1;
                else if (c >= 40 && c <= 47)
                    pen.bg = c - 40;
                else if (c == 49)
                    pen.bg = -1;
                else if ((c == 38 || c == 48) && k + 2 < codes.size() && codes[k + 1] == 5) {
                    (c == 38 ? pen.fg : pen.bg) = codes[k + 2];
                    k += 2;
                }
            }
        }
        return out;
    }

    std::pair<int, int> cursor()
    {
        RunResult r = tmux({"display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}"});
        int x = -1, y = -1;
        std::istringstream(r.out) >> x >> y;
        return {x, y};
    }
};

TEST_F(TtyTest, DialogAppearsAsItsTemplateLaysItOut)
{
    start();
    keys({"C-d"});
    ASSERT_TRUE(wait_screen("Test Dialog")) << dump();
    // The dialog is at 8,8 dialog units from its owner's corner: two cells across and one down;
    // its 160 by 104 units are 40 by 13 cells inside a one-cell frame.
    EXPECT_EQ(at(1, 2, 1), "╔") << dump();
    EXPECT_EQ(at(15, 43, 1), "╝") << dump();
    EXPECT_NE(at(1, 2, 42).find(" Test Dialog "), std::string::npos) << dump();
    // Controls, each at its own place in cells of the client area, which starts at row 2, col 3.
    EXPECT_EQ(at(2, 16, 13), "Centred Title") << dump();   // CTEXT over the whole width: centred
    EXPECT_EQ(at(4, 5, 10), "[ ] Enable") << dump();        // AUTOCHECKBOX at 8,16
    EXPECT_EQ(at(6, 5, 5), "Name:") << dump();              // LTEXT at 8,32
    EXPECT_EQ(at(8, 5, 1), "┌") << dump();                  // LISTBOX with its border at 8,48
    EXPECT_EQ(at(11, 20, 1), "┘") << dump();                // 64 by 32 units: 16 by 4 cells
    EXPECT_EQ(at(9, 6, 3), "one") << dump();
    EXPECT_EQ(at(8, 23, 6), "line 1") << dump();            // the multi-line field at 80,48
    EXPECT_EQ(at(11, 23, 6), "line 4") << dump();           // four rows of it show
    EXPECT_EQ(at(8, 40, 1), "▲") << dump();                 // and its scroll bar
    EXPECT_EQ(at(13, 9, 6), "[>OK<]") << dump();            // the default button at 16,88
    EXPECT_EQ(at(13, 27, 10), "[ Cancel ]") << dump();

    // Tab moves the focus to the edit field: the cursor is there, and typing shows.
    keys({"Tab"});
    keys({"-l", "abc"});
    ASSERT_TRUE(wait_screen("abc"));
    EXPECT_EQ(at(6, 12, 3), "abc");
    EXPECT_EQ(cursor(), std::make_pair(15, 6));
    keys({"Enter"});
    EXPECT_TRUE(wait_log("dlg ok name=abc checked=0")) << log();
}

TEST_F(TtyTest, MenusOpenFromTheKeyboard)
{
    start();
    keys({"F10", "Down"});
    ASSERT_TRUE(wait_screen("Dialog...     Ctrl+D")) << dump();
    EXPECT_NE(dump().find("Modeless..."), std::string::npos);
    keys({"Escape", "Escape"});
    // Alt and a menu's letter open it; an item's letter picks it.
    keys({"M-f"});
    ASSERT_TRUE(wait_screen("Modeless...")) << dump();
    keys({"b"});
    ASSERT_TRUE(wait_screen("Proceed with the test?")) << dump();
    std::string shown = dump();
    EXPECT_NE(shown.find("/!\\  Proceed with the test?"), std::string::npos) << shown; // the icon as a glyph
    EXPECT_NE(shown.find("[>OK<]  [ Cancel ]"), std::string::npos) << shown;
    keys({"Tab", "Enter"});
    EXPECT_TRUE(wait_log("box result=2")) << log();
    // A grayed item is not taken.
    keys({"M-f", "g", "Escape", "Escape", "M-i"});
    ASSERT_TRUE(wait_log("find dialog")) << log();
    EXPECT_EQ(log().find("grayed command ran"), std::string::npos);
}

TEST_F(TtyTest, TheWaitCursorShowsTheProgramIsBusy)
{
    start();
    EXPECT_EQ(at(24, 0, 20).find("Busy"), std::string::npos);
    keys({"M-f", "y"});
    ASSERT_TRUE(wait_log("busy 1")) << log();
    EXPECT_TRUE(wait_screen(" Busy...")) << dump();
    keys({"M-f", "y"});
    ASSERT_TRUE(wait_log("busy 0")) << log();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = dump().find(" Busy...") == std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << dump();
}

TEST_F(TtyTest, ResizeRedrawsTheWindowToTheNewSize)
{
    start(80, 25);
    EXPECT_EQ(at(0, 79, 1), "╗") << dump();
    tmux({"resize-window", "-t", "0", "-x", "100", "-y", "30"});
    bool redrawn = false;
    for (int i = 0; i < 100 && !redrawn; ++i) {
        redrawn = at(0, 99, 1) == "╗" && at(28, 0, 1) == "╚";
        if (!redrawn)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(redrawn) << dump();
    EXPECT_NE(at(29, 0, 20).find("F10: menu"), std::string::npos) << dump();
}

TEST_F(TtyTest, MouseClicksAndDoubleClicksReachTheListBox)
{
    start();
    click(3, 3); // "Beta", the second row of the list under the menu bar
    ASSERT_TRUE(wait_log("list code=1 sel=1")) << log();
    click(3, 4);
    std::this_thread::sleep_for(30ms);
    click(3, 4);
    EXPECT_TRUE(wait_log("list code=2 sel=2")) << log();

    // The menu bar, a popup item, a box's button and the close box take clicks too.
    click(4, 1); // "File"
    ASSERT_TRUE(wait_screen("Modeless...")) << dump();
    click(5, 5); // "Box..."
    ASSERT_TRUE(wait_screen("Proceed with the test?")) << dump();
    auto [row, col] = find_on_screen(U"[>OK<]");
    ASSERT_GE(row, 0) << dump();
    col += 2; // inside the button, on its text
    click(col, row);
    EXPECT_TRUE(wait_log("box result=1")) << log();
    click(2, 0); // [x] of the main window
    EXPECT_TRUE(wait_log("quit 7")) << log();
}

TEST_F(TtyTest, ABoxTallerThanTheTerminalScrollsItsTextAboveItsButtons)
{
    start(40, 12);
    std::string hwnd = log().substr(log().find("ready hwnd=") + 11);
    hwnd = hwnd.substr(0, hwnd.find(' '));
    RunResult r = win16::testing::run(program("win16ctl"), {"command", hwnd, "16"}); // twenty lines
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(wait_screen("line 1 of")) << dump();
    // The button on a row of its own below the text, inside the screen.
    auto check_layout = [&] {
        auto [row, col] = find_on_screen(U"OK");
        ASSERT_GE(row, 0) << dump();
        ASSERT_LT(row, 11) << dump();
        EXPECT_EQ(at(row, 0, 40).find("line"), std::string::npos) << dump();
        EXPECT_EQ(at(row - 1, 0, 40).find("line"), std::string::npos) << dump();
    };
    check_layout();
    EXPECT_EQ(dump().find("line 20 of"), std::string::npos) << dump();
    EXPECT_NE(dump().find("more: Down, PgDn"), std::string::npos) << dump();
    keys({"PageDown", "PageDown", "PageDown", "PageDown", "PageDown", "PageDown"});
    ASSERT_TRUE(wait_screen("line 20 of")) << dump();
    check_layout();
    EXPECT_EQ(dump().find("line 1 of"), std::string::npos) << dump();
    keys({"Up"});
    ASSERT_TRUE(wait_screen("more: Down")) << dump();
    keys({"Home"});
    ASSERT_TRUE(wait_screen("line 1 of")) << dump();
    keys({"Enter"});
    EXPECT_TRUE(wait_log("long result=1")) << log();
}

TEST_F(TtyTest, AMultiLineFieldCutByANarrowScreenWrapsAtWhatIsShown)
{
    start(40, 12);
    std::string hwnd = log().substr(log().find("ready hwnd=") + 11);
    hwnd = hwnd.substr(0, hwnd.find(' '));
    RunResult r = win16::testing::run(program("win16ctl"), {"command", hwnd, "17"}); // a field 58 columns wide
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(wait_screen("The first line")) << dump();
    // Its first line goes on below rather than past the screen's edge, up to its last word.
    EXPECT_TRUE(wait_screen("LASTWORD")) << dump();
    for (const auto& line : screen())
        EXPECT_LE(line.size(), 40u);
    keys({"Escape"});
    EXPECT_TRUE(wait_log("wide result=2")) << log();
}

TEST_F(TtyTest, AProgramThatTakesNoMessagesIsMarkedBusyInTheStatusLine)
{
    start();
    std::string hwnd = log().substr(log().find("ready hwnd=") + 11);
    hwnd = hwnd.substr(0, hwnd.find(' '));
    auto status = [&] { return at(24, 0, 80); };
    std::string unmarked = status();
    EXPECT_EQ(unmarked.find("Busy"), std::string::npos) << unmarked;
    // The hints after the first, which the mark leaves as they are.
    std::string later_hints = unmarked.substr(unmarked.find_first_not_of(' ', unmarked.find("   ")), 10);
    RunResult r = win16::testing::run(program("win16ctl"), {"command", hwnd, "15"}); // three seconds taking nothing
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(wait_log("stall begins")) << log();
    bool marked = false;
    for (int i = 0; i < 100 && !marked && log().find("stall done") == std::string::npos; ++i) {
        marked = status().find("Busy") != std::string::npos;
        if (!marked)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(marked) << status();
    if (marked) {
        // The mark covers the whole first hint: nothing of it is left between the mark and the next.
        std::string st = status();
        size_t next = st.find_first_not_of(' ', st.find("Busy...") + 7);
        EXPECT_EQ(st.compare(next, later_hints.size(), later_hints), 0) << st;
    }
    ASSERT_TRUE(wait_log("stall done")) << log();
    // Back in its queue, the program draws its own status line again.
    bool cleared = false;
    for (int i = 0; i < 100 && !cleared; ++i) {
        cleared = status().find("Busy") == std::string::npos && status().find("Alt+F4") != std::string::npos;
        if (!cleared)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cleared) << status();
    keys({"M-F4"});
    EXPECT_TRUE(wait_log("quit 7")) << log();
}

TEST_F(TtyTest, AHeadlessProgramsBoxIsShownAndAnsweredOnTheTerminal)
{
    start();
    // Shown on the terminal, the box waits for its answer even where boxes nobody sees do not.
    win16::testing::Child headless(program("userdemo"), {}, {{"WIN16_UI", "headless"}, {"WIN16_HEADLESS_BOXES", ""}});
    ASSERT_TRUE(headless.wait_for_output("ready hwnd=", 10s));
    headless.wait_for_output("\n", 2s);
    std::string out = headless.out();
    std::string hwnd = out.substr(out.find("ready hwnd=") + 11);
    hwnd = hwnd.substr(0, hwnd.find(' '));
    RunResult r = win16::testing::run(program("win16ctl"), {"command", hwnd, "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(wait_screen("Proceed with the test?")) << dump();
    // win16ctl still sees one box, the headless program's own.
    std::string list = win16::testing::run(program("win16ctl"), {"list"}).out;
    EXPECT_EQ(list.find("\"kind\":\"msgbox\""), list.rfind("\"kind\":\"msgbox\"")) << list;
    EXPECT_NE(list.find("\"ui\":\"headless\""), std::string::npos) << list;
    keys({"Tab", "Enter"}); // Cancel, on the terminal
    EXPECT_TRUE(headless.wait_for_output("box result=2", 10s)) << headless.out();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = dump().find("Proceed with the test?") == std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << dump();

    // A box answered elsewhere leaves the terminal too.
    win16::testing::run(program("win16ctl"), {"command", hwnd, "3"});
    ASSERT_TRUE(wait_screen("Proceed with the test?")) << dump();
    std::string box = win16::testing::run(program("win16ctl"), {"wait", "msgbox", "User Demo"}).out;
    win16::testing::run(program("win16ctl"), {"answer", box.substr(0, box.find('\n')), "OK"});
    EXPECT_TRUE(headless.wait_for_output("box result=1", 10s)) << headless.out();
    gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = dump().find("Proceed with the test?") == std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << dump();
}

// A userdemo without a terminal of its own, and the handle of its main window.
struct HeadlessDemo {
    std::unique_ptr<win16::testing::Child> child;
    std::string hwnd;
};

HeadlessDemo start_headless()
{
    HeadlessDemo d;
    d.child = std::make_unique<win16::testing::Child>(program("userdemo"), std::vector<std::string>{},
                                                      std::map<std::string, std::string>{{"WIN16_UI", "headless"}});
    EXPECT_TRUE(d.child->wait_for_output("ready hwnd=", 10s)) << d.child->err();
    d.child->wait_for_output("\n", 2s);
    std::string out = d.child->out();
    auto at = out.find("ready hwnd=");
    if (at != std::string::npos) {
        d.hwnd = out.substr(at + 11);
        d.hwnd = d.hwnd.substr(0, d.hwnd.find(' '));
    }
    return d;
}

RunResult ctl(const std::vector<std::string>& args) { return win16::testing::run(program("win16ctl"), args, "", 20s); }

TEST_F(TtyTest, AMirroredBoxTakesTheKeyboardAndStaysOnTopOfTheProgramsDialogs)
{
    start();
    std::string own = log().substr(log().find("ready hwnd=") + 11);
    own = own.substr(0, own.find(' '));
    HeadlessDemo server = start_headless();
    ASSERT_FALSE(server.hwnd.empty());
    ASSERT_EQ(ctl({"command", server.hwnd, "3"}).exit_code, 0);
    ASSERT_TRUE(wait_screen("Proceed with the test?")) << dump();

    // The terminal program opens a dialog of its own while the box is up (as the client does
    // when its search ends): the box stays above it and keeps the keyboard.
    ASSERT_EQ(ctl({"command", own, "1"}).exit_code, 0);
    ASSERT_TRUE(wait_log("dlg init")) << log();
    ASSERT_TRUE(wait_screen("Test Dialog")) << dump();
    EXPECT_NE(dump().find("Proceed with the test?"), std::string::npos) << dump();
    EXPECT_NE(at(24, 0, 80).find("Enter: press the lit button"), std::string::npos) << at(24, 0, 80);
    keys({"Tab"});
    keys({"-l", "xyz"}); // typed at the box: the dialog's fields get none of it
    keys({"Enter"});     // Tab moved to Cancel
    ASSERT_TRUE(server.child->wait_for_output("box result=2", 10s)) << server.child->out() << dump();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = dump().find("Proceed with the test?") == std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << dump();
    EXPECT_EQ(log().find("dlg ok"), std::string::npos) << log();
    EXPECT_EQ(log().find("dlg command id=203"), std::string::npos) << log(); // the name field
    // Now the dialog has the keyboard again, its field empty.
    keys({"Enter"});
    ASSERT_TRUE(wait_log("dlg ok name= checked=0")) << log();

    // Boxes of two programs come one after another; a dialog of this program that opens and
    // closes under them leaves them drawn (the main window, active again, does not cover them).
    HeadlessDemo other = start_headless();
    ASSERT_FALSE(other.hwnd.empty());
    ASSERT_EQ(ctl({"command", server.hwnd, "3"}).exit_code, 0);
    ASSERT_TRUE(wait_screen("Proceed with the test?")) << dump();
    ASSERT_EQ(ctl({"command", other.hwnd, "7"}).exit_code, 0);
    bool both = false; // both programs show their boxes (and so have told the terminal)
    for (int i = 0; i < 100 && !both; ++i) {
        std::string list = ctl({"list"}).out;
        both = list.find("Just so you know.") != std::string::npos && list.find("Proceed with the test?") != std::string::npos;
        if (!both)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(both);
    // The terminal program takes requests in order: once its dialog is up it has the second
    // box too, which waits behind the first.
    ASSERT_EQ(ctl({"command", own, "1"}).exit_code, 0);
    std::string dlg = ctl({"wait", "--timeout", "10", "dialog", "Test Dialog"}).out;
    ASSERT_FALSE(dlg.empty());
    ASSERT_TRUE(wait_screen("Test Dialog")) << dump();
    EXPECT_EQ(dump().find("Just so you know."), std::string::npos) << dump();
    ASSERT_EQ(ctl({"click", dlg.substr(0, dlg.find('\n')), "Cancel"}).exit_code, 0);
    ASSERT_TRUE(wait_log("dlg cancel")) << log();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        closed = dump().find("Test Dialog") == std::string::npos;
        if (!closed)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(closed) << dump();
    EXPECT_NE(dump().find("Proceed with the test?"), std::string::npos) << dump();
    EXPECT_EQ(dump().find("Just so you know."), std::string::npos) << dump();
    keys({"Enter"}); // OK, the lit button
    ASSERT_TRUE(server.child->wait_for_output("box result=1", 10s)) << server.child->out() << dump();
    ASSERT_TRUE(wait_screen("Just so you know.")) << dump();
    // The second box takes the mouse on its button; a click elsewhere is refused.
    auto [row, col] = find_on_screen(U"[>OK<]");
    ASSERT_GE(row, 0) << dump();
    col += 2; // inside the button, on its text
    click(3, 3); // a row of the main window's list
    click(col, row);
    ASSERT_TRUE(other.child->wait_for_output("info result=1", 10s)) << other.child->out() << dump();
    EXPECT_EQ(log().find("list code=1"), std::string::npos) << log(); // no selection made
    // With no box left the program's own windows take the keyboard again.
    keys({"C-d"});
    EXPECT_TRUE(wait_screen("Test Dialog")) << dump();
    keys({"Escape"});
    EXPECT_TRUE(wait_log("dialog result=2")) << log();
}

TEST_F(TtyTest, TheBoxOfAProgramThatWasKilledGoesAndTheKeyboardComesBack)
{
    start();
    HeadlessDemo server = start_headless();
    ASSERT_FALSE(server.hwnd.empty());
    ASSERT_EQ(ctl({"command", server.hwnd, "3"}).exit_code, 0);
    ASSERT_TRUE(wait_screen("Proceed with the test?")) << dump();
    server.child->kill(SIGKILL);
    server.child->wait(5s);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = dump().find("Proceed with the test?") == std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << dump();
    keys({"C-d"});
    ASSERT_TRUE(wait_screen("Test Dialog")) << dump();
    keys({"Escape"});
    EXPECT_TRUE(wait_log("dialog result=2")) << log();
}

TEST_F(TtyTest, TheStatusLineNamesOnlyTheKeysADialogHas)
{
    start();
    struct Case {
        const char* item;  // letter of the File menu item that opens it
        const char* title;
        bool esc, letters; // has an IDCANCEL button; has a control with a mnemonic
        const char* close; // the key that ends it
        const char* ended; // what the program reports then
    } const cases[] = {
        {"d", "Test Dialog", true, true, "Escape", "dialog result=2"},
        {"a", "About Demo", false, true, "Enter", "about result=0"}, // only "&OK", which ignores Escape
        {"n", "Narrow", true, false, "Enter", "narrow result=0"},   // Cancel, and no letters at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        keys({"M-f", c.item});
        ASSERT_TRUE(wait_screen(std::string(" ") + c.title + " ")) << dump();
        std::string status = at(24, 0, 80);
        EXPECT_NE(status.find("Tab/Shift+Tab: move"), std::string::npos) << status;
        EXPECT_EQ(status.find("Esc: cancel") != std::string::npos, c.esc) << status;
        EXPECT_EQ(status.find("Alt+letter") != std::string::npos, c.letters) << status;
        keys({c.close});
        ASSERT_TRUE(wait_log(c.ended)) << log();
    }
}

TEST_F(TtyTest, AProgramEndedBySigtermTakesItsSocketAlong)
{
    start();
    std::filesystem::path sock;
    for (const auto& e : std::filesystem::directory_iterator(win16::Prefix::runtime_dir_for(prefix.path())))
        if (e.path().filename().string().rfind("user-", 0) == 0 && e.path().extension() == ".sock")
            sock = e.path();
    ASSERT_FALSE(sock.empty());
    std::string name = sock.filename().string();
    pid_t pid = pid_t(std::stol(name.substr(5, name.size() - 10)));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !std::filesystem::exists(sock);
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << sock;
}

constexpr int kBlack = 0, kBlue = 4, kYellow = 3;

TEST_F(TtyTest, FieldsShowTheirExtentAndLongLinesWrap)
{
    start();
    keys({"C-d"});
    ASSERT_TRUE(wait_screen("Test Dialog")) << dump();
    // The empty name field (36,32 and 40 units wide: ten cells from row 6, col 12) is drawn
    // over its whole width, so that a person sees where to type.
    auto row = cells(6);
    ASSERT_GE(row.size(), 22u) << dump();
    for (int col = 12; col < 22; ++col) {
        EXPECT_TRUE(row[size_t(col)].underline) << "col " << col;
        EXPECT_EQ(row[size_t(col)].bg, kBlue) << "col " << col;
    }
    EXPECT_FALSE(row[22].underline);
    EXPECT_NE(row[22].bg, kBlue);
    // The status line names the keys of the dialog: Enter presses its default button, OK.
    std::string status = at(24, 0, 80);
    for (const char* k : {"Tab/Shift+Tab: move", "Enter: OK", "Esc: cancel"})
        EXPECT_NE(status.find(k), std::string::npos) << k << " in " << status;
    // With the focus in it, the caret's cell is lit even before anything is typed.
    keys({"Tab"});
    bool lit = false;
    for (int i = 0; i < 100 && !lit; ++i) {
        row = cells(6);
        lit = row.size() > 12 && row[12].bg == kYellow;
        if (!lit)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(lit) << dump();
    EXPECT_EQ(cursor(), std::make_pair(12, 6));

    // The read-only multi-line field (17 cells of text beside its bar) wraps its long last
    // line between words, and its scroll bar and End key follow the wrapped lines.
    keys({"Tab", "Tab", "End"});
    ASSERT_TRUE(wait_screen("between words")) << dump();
    EXPECT_EQ(at(8, 23, 17), "line 5           ") << dump();
    EXPECT_EQ(at(9, 23, 17), "line 6           ") << dump();
    EXPECT_EQ(at(10, 23, 17), "line 7 is cut    ") << dump();
    EXPECT_EQ(at(11, 23, 17), "between words    ") << dump();
    EXPECT_EQ(at(10, 40, 1), "█") << dump(); // the thumb at the end of the track
    EXPECT_NE(at(24, 0, 80).find("PgUp/PgDn: scroll"), std::string::npos) << at(24, 0, 80);
    keys({"Up"});
    ASSERT_TRUE(wait_screen("line 4")) << dump();
    EXPECT_EQ(at(11, 23, 13), "line 7 is cut") << dump();
}

TEST_F(TtyTest, TextsWiderThanTheirRectanglesShowWhereTheCellsAreFree)
{
    start();
    keys({"M-f", "n"});
    ASSERT_TRUE(wait_screen(" Narrow ")) << dump();
    // The client area starts at row 2, col 3; a label of 15 cells runs on over free cells.
    EXPECT_EQ(at(3, 4, 20), "Directory to Search ") << dump();
    // A label drawn after the field beside it stops where the field begins (col 13): it shows
    // the words that fit, and the field keeps its own cells.
    EXPECT_EQ(at(5, 4, 10), "Label cut ") << dump();
    auto row = cells(5);
    ASSERT_GE(row.size(), 28u) << dump();
    EXPECT_EQ(row[13].bg, kYellow) << dump(); // the field has the focus: its caret's cell
    for (int col = 13; col < 28; ++col) {
        EXPECT_EQ(row[size_t(col)].ch, U' ') << "col " << col << "\n" << dump();
        if (col > 13) {
            EXPECT_TRUE(row[size_t(col)].underline) << "col " << col;
        }
    }
    // A check box shows its whole text; a narrow button grows to both sides for its brackets.
    EXPECT_EQ(at(7, 4, 23), "[ ] Continuous Searches") << dump();
    EXPECT_EQ(at(7, 29, 10), "[ Cancel ]") << dump();
    EXPECT_EQ(at(9, 16, 6), "[>OK<]") << dump();
    keys({"Enter"});
    EXPECT_TRUE(wait_log("narrow result=0")) << log();
}

TEST_F(TtyTest, MenusAndListsShowWhereTheFocusIs)
{
    start();
    // The list has the focus and no selection: its first row is marked, and nothing else is
    // drawn at the row's end.
    ASSERT_TRUE(wait_screen("alpha")) << dump();
    EXPECT_EQ(at(2, 1, 78).find_first_not_of(' ', 5), std::string::npos) << dump();
    auto row = cells(2);
    ASSERT_GE(row.size(), 10u);
    EXPECT_TRUE(row[1].underline) << dump();
    EXPECT_TRUE(row[6].underline) << dump();

    // F10 lights "File" on the menu bar, its mnemonic letter included.
    keys({"F10"});
    bool lit = false;
    for (int i = 0; i < 100 && !lit; ++i) {
        row = cells(1);
        lit = row.size() > 8 && row[3].bg == kBlack && row[4].bg == kBlack;
        if (!lit)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(lit) << dump();
    EXPECT_EQ(encode({row[3].ch, row[4].ch, row[5].ch, row[6].ch}), "File");
    for (int col = 3; col < 7; ++col)
        EXPECT_EQ(row[size_t(col)].bg, kBlack) << "col " << col;
    EXPECT_NE(row[3].fg, kBlack);
    EXPECT_NE(row[10].bg, kBlack); // "Find..." is not lit
    EXPECT_NE(at(24, 0, 80).find("Esc: leave menus"), std::string::npos) << at(24, 0, 80);
    keys({"Down"});
    ASSERT_TRUE(wait_screen("Modeless...")) << dump();
    std::string status = at(24, 0, 80);
    for (const char* k : {"Up/Down: items", "Enter: choose", "Esc: close"})
        EXPECT_NE(status.find(k), std::string::npos) << k << " in " << status;
    keys({"Escape", "Escape"});
    EXPECT_TRUE(wait_screen("F10: menu")) << dump();
}

TEST_F(TtyTest, AltF4ClosesTheWindowInEachFormATerminalSends)
{
    // tmux's own Alt+F4, the xterm modifier form and Escape before the plain F4 sequence.
    const std::vector<std::vector<std::string>> forms = {
        {"M-F4"}, {"-l", "\x1b[1;3S"}, {"-l", "\x1b\x1bOS"}, {"-l", "\x1b\x1b[1;3S"}};
    for (size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE("form " + std::to_string(i));
        // A tmux server of its own each time: a new session on a server that is still going
        // away can fail.
        m_server = (prefix.scratch("tty") / ("tmux-" + std::to_string(i))).string();
        m_log = prefix.scratch("tty") / ("altf4-" + std::to_string(i) + ".log");
        start();
        keys(forms[i]);
        EXPECT_TRUE(wait_log("quit ")) << log() << dump();
        tmux({"kill-server"});
    }
}

} // namespace

namespace {

// The same box under a UTF-8 locale and under one that knows only ASCII: its Windows-1252 text
// in the terminal's own characters, '?' for what the terminal's set (or the code page) lacks,
// and frames in the terminal's line drawing, never a byte the terminal cannot show.
TEST_F(TtyTest, AccentedTextsShowInTheTerminalsCharacterSet)
{
    struct Case {
        const char* locale;
        const char* text;   // "Caf\xE9 cr\xE8me \x80 5 \x81" as the terminal shows it
        const char* corner; // the box's top left corner
    } const cases[] = {
        {"C.UTF-8", "Café crème € 5 ?", "╔"},
        {"C", "Caf? cr?me ? 5 ?", "l"}, // the line drawing set's corner, as tmux keeps it
        {"POSIX", "Caf? cr?me ? 5 ?", "l"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.locale);
        m_server = (prefix.scratch("tty") / ("tmux-" + std::to_string(i))).string();
        m_log = prefix.scratch("tty") / ("accents-" + std::to_string(i) + ".log");
        start(80, 25, c.locale);
        keys({"M-f", "c"});
        ASSERT_TRUE(wait_screen(c.text)) << dump();
        auto [row, col] = find_on_screen(decode(" Accents "));
        ASSERT_GE(row, 0) << dump();
        EXPECT_EQ(at(row, col - 6, 1), c.corner) << dump();
        if (std::string(c.locale) != "C.UTF-8") {
            std::string shown = dump();
            EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](char ch) { return (ch & 0x80) == 0; })) << shown;
        }
        keys({"Enter"});
        EXPECT_TRUE(wait_log("accents result=1")) << log();
        tmux({"kill-server"});
    }
}

} // namespace

namespace {

// The terminal sizes the layout tests run at: the classic 80 by 24 and a roomy 120 by 40.
struct ScreenSize {
    int cols, rows;
};
const ScreenSize kSizes[] = {{80, 24}, {120, 40}};

std::string size_name(const ScreenSize& s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

TEST_F(TtyTest, ExactlyOneButtonShowsAsTheDefault)
{
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const ScreenSize& size = kSizes[i];
        SCOPED_TRACE(size_name(size));
        m_server = (prefix.scratch("tty") / ("tmux-" + std::to_string(i))).string();
        m_log = prefix.scratch("tty") / ("default-" + std::to_string(i) + ".log");
        start(size.cols, size.rows);
        keys({"C-d"});
        ASSERT_TRUE(wait_screen("[>OK<]")) << dump();
        // Tab to Cancel (check box, name, list, text, OK, Cancel): it is the default while it
        // has the focus, and OK is a plain button meanwhile.
        keys({"Tab", "Tab", "Tab", "Tab", "Tab"});
        ASSERT_TRUE(wait_screen("[>Cancel<]")) << dump();
        std::string shown = dump();
        EXPECT_EQ(shown.find("[>OK<]"), std::string::npos) << shown;
        EXPECT_NE(shown.find("[ OK ]"), std::string::npos) << shown;
        EXPECT_NE(at(size.rows - 1, 0, size.cols).find("Enter: Cancel"), std::string::npos) << shown;
        // Back on a control that is no button, the dialog's own default is OK again, and Enter
        // presses it.
        keys({"BTab", "BTab"});
        ASSERT_TRUE(wait_screen("[>OK<]")) << dump();
        EXPECT_NE(dump().find("[ Cancel ]"), std::string::npos) << dump();
        keys({"Enter"});
        EXPECT_TRUE(wait_log("dlg ok")) << log();
        tmux({"kill-server"});
    }
}

TEST_F(TtyTest, TabsInABoxTextLineUpEveryEightColumns)
{
    start();
    keys({"M-f", "l"});
    ASSERT_TRUE(wait_screen("Index")) << dump();
    auto [row, col] = find_on_screen(U"Index");
    ASSERT_GE(row, 0);
    EXPECT_EQ(at(row, col, 16), "Index   Address ") << dump();
    EXPECT_EQ(at(row + 1, col, 16), "001     00123000") << dump();
    EXPECT_EQ(at(row + 2, col, 18), "ab      cd      ef") << dump();
    keys({"Enter"});
    EXPECT_TRUE(wait_log("columns result=1")) << log();
}

} // namespace

namespace {

// The first row at or after `from` that holds `text`, or -1.
int row_of(const std::vector<std::u32string>& lines, const std::u32string& text, int from = 0)
{
    for (int r = from; r < int(lines.size()); ++r)
        if (lines[size_t(r)].find(text) != std::u32string::npos)
            return r;
    return -1;
}

// A dialog taller (and at 40 by 12 also wider) than the terminal stays usable: its frame is
// on the screen whole, OK and Cancel are there or come into view with the focus, and a dialog
// fitted to a small screen is centred again when the screen grows.
TEST_F(TtyTest, ADialogLargerThanTheScreenStaysUsable)
{
    struct Case {
        ScreenSize size;
        int tabs; // Tab presses from the first field to Cancel shown whole
    } const cases[] = {{{80, 24}, 0}, {{120, 40}, 0}, {{40, 12}, 3}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(size_name(c.size));
        m_server = (prefix.scratch("tty") / ("tmux-" + std::to_string(i))).string();
        m_log = prefix.scratch("tty") / ("tall-" + std::to_string(i) + ".log");
        start(c.size.cols, c.size.rows);
        keys({"M-f", "t"});
        ASSERT_TRUE(wait_screen(" Tall Dialog ")) << dump();
        for (int k = 0; k < c.tabs; ++k)
            keys({"Tab"});
        ASSERT_TRUE(wait_screen(c.tabs ? "[>Cancel<]" : "[ Cancel ]")) << dump();
        auto lines = screen();
        int top = row_of(lines, U" Tall Dialog ");
        int bottom = row_of(lines, U"╚", top);
        ASSERT_GE(top, 0);
        EXPECT_GT(bottom, top) << dump();           // the frame's bottom is on the screen
        EXPECT_LT(bottom, c.size.rows - 1) << dump(); // above the status line
        if (!c.tabs) { // all of it in view; on the small screen the view follows Cancel
            for (const char* text : {"First field", "Last field", "[>OK<]"})
                EXPECT_NE(dump().find(text), std::string::npos) << text << "\n" << dump();
        }
        keys({"Enter"});
        EXPECT_TRUE(wait_log(c.tabs ? "tall end 2" : "tall end 1 first=first last=last")) << log();

        if (c.tabs) {
            // Open again on the small screen, then grow it: the dialog comes back whole,
            // centred, with its blank rows.
            keys({"M-f", "t"});
            ASSERT_TRUE(wait_screen(" Tall Dialog ")) << dump();
            tmux({"resize-window", "-t", "0", "-x", "120", "-y", "40"});
            bool centred = false;
            for (int k = 0; k < 100 && !centred; ++k) {
                lines = screen();
                top = row_of(lines, U" Tall Dialog ");
                bottom = row_of(lines, U"╚", std::max(0, top));
                centred = top > 2 && bottom - top == 25 && lines[size_t(top)].find(U"╔") > 30;
                if (!centred)
                    std::this_thread::sleep_for(50ms);
            }
            EXPECT_TRUE(centred) << dump();
            keys({"Escape"});
            EXPECT_TRUE(wait_log("tall end 2")) << log();
        }
        tmux({"kill-server"});
    }
}

// A caption too long for its frame stops before the close box, with an ellipsis; where the
// screen has the room, the box is wide enough for all of it.
TEST_F(TtyTest, LongCaptionsLeaveTheCloseBoxAlone)
{
    const std::u32string caption = U"COLUMNS - A caption long enough to run into the close box";
    struct Case {
        ScreenSize size;
        bool whole;
    } const cases[] = {{{80, 24}, true}, {{120, 40}, true}, {{50, 20}, false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(size_name(c.size));
        m_server = (prefix.scratch("tty") / ("tmux-" + std::to_string(i))).string();
        m_log = prefix.scratch("tty") / ("caption-" + std::to_string(i) + ".log");
        start(c.size.cols, c.size.rows);
        keys({"M-f", "l"});
        ASSERT_TRUE(wait_screen("Index")) << dump();
        auto lines = screen();
        int row = row_of(lines, U"COLUMNS");
        ASSERT_GE(row, 0) << dump();
        const std::u32string& line = lines[size_t(row)];
        size_t corner = line.find(U"╔");
        ASSERT_NE(corner, std::u32string::npos) << dump();
        EXPECT_EQ(line.substr(corner, 6), U"╔[x]═ ") << dump();
        EXPECT_EQ(line.find(caption) != std::u32string::npos, c.whole) << dump();
        if (!c.whole) {
            EXPECT_NE(line.find(U"COLUMNS - A caption long enough to ru…"), std::u32string::npos) << dump();
        }
        keys({"Enter"});
        EXPECT_TRUE(wait_log("columns result=1")) << log();
        tmux({"kill-server"});
    }
}

} // namespace

namespace {

// A field that gets the focus by Tab or by its label's letter has its text selected, so that
// what is typed replaces it.
TEST_F(TtyTest, TabOrALetterIntoAFieldSelectsItsText)
{
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const ScreenSize& size = kSizes[i];
        SCOPED_TRACE(size_name(size));
        m_server = (prefix.scratch("tty") / ("tmux-" + std::to_string(i))).string();
        m_log = prefix.scratch("tty") / ("select-" + std::to_string(i) + ".log");
        start(size.cols, size.rows);
        keys({"M-f", "t"});
        ASSERT_TRUE(wait_screen(" Tall Dialog ")) << dump();
        keys({"Tab"});
        keys({"-l", "new"});
        keys({"M-f"});
        keys({"-l", "one"});
        keys({"Enter"});
        EXPECT_TRUE(wait_log("tall end 1 first=one last=new")) << log();
        tmux({"kill-server"});
    }
}

} // namespace

namespace {

// A grayed menu item (and a disabled control, drawn the same way) is grey or dim, never blue,
// the colour that marks fields here.
TEST_F(TtyTest, GrayedItemsAreGreyOrDimNotBlue)
{
    start();
    keys({"M-f"});
    ASSERT_TRUE(wait_screen("Grayed")) << dump();
    auto [row, col] = find_on_screen(U"Grayed");
    ASSERT_GE(row, 0);
    auto line = cells(row);
    ASSERT_GT(line.size(), size_t(col + 6)) << dump();
    for (int c = col; c < col + 6; ++c) {
        const Cell& cell = line[size_t(c)];
        EXPECT_NE(cell.fg, kBlue) << "col " << c;
        EXPECT_TRUE(cell.dim || cell.fg == 8) << "col " << c << " fg " << cell.fg;
    }
    // An item that is not grayed is neither.
    auto [erow, ecol] = find_on_screen(U"Exit");
    ASSERT_GE(erow, 0);
    auto exit_row = cells(erow);
    ASSERT_GT(exit_row.size(), size_t(ecol + 1));
    Cell exit = exit_row[size_t(ecol + 1)];
    EXPECT_FALSE(exit.dim);
    EXPECT_NE(exit.fg, 8);
    keys({"Escape", "Escape"});
}

} // namespace

namespace {

// Left and Right walk the bar with the popups down: a command on the bar ("Find...") is lit on
// the way, the popup after it opens again; the status line offers letters only where the open
// menu has them.
TEST_F(TtyTest, LeftAndRightWalkThePopups)
{
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const ScreenSize& size = kSizes[i];
        SCOPED_TRACE(size_name(size));
        m_server = (prefix.scratch("tty") / ("tmux-" + std::to_string(i))).string();
        m_log = prefix.scratch("tty") / ("menus-" + std::to_string(i) + ".log");
        start(size.cols, size.rows);
        auto status = [&] { return at(size.rows - 1, 0, size.cols); };
        keys({"M-f"});
        ASSERT_TRUE(wait_screen("Modeless...")) << dump();
        EXPECT_NE(status().find("letter: pick"), std::string::npos) << status();
        keys({"Right"}); // "Find...": lit, nothing picked, no popup
        ASSERT_TRUE(wait_screen("Esc: leave menus")) << dump();
        EXPECT_EQ(dump().find("Modeless..."), std::string::npos) << dump();
        EXPECT_EQ(log().find("find dialog"), std::string::npos) << log();
        keys({"Right"}); // "Extra" opens: its item has no letter
        ASSERT_TRUE(wait_screen("Plain item")) << dump();
        EXPECT_NE(status().find("Up/Down: items"), std::string::npos) << status();
        EXPECT_EQ(status().find("letter"), std::string::npos) << status();
        keys({"Left", "Left"}); // back over "Find..." to "File", open again
        ASSERT_TRUE(wait_screen("Modeless...")) << dump();
        keys({"Escape", "Escape"});
        ASSERT_TRUE(wait_screen("F10: menu")) << dump();
        tmux({"kill-server"});
    }
}

} // namespace
