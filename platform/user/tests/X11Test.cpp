// The x11 backend with userdemo on a private X server: what its boxes and controls look like
// on the display and how they answer the mouse.
#include "XServer.h"

#include "win16/testing/Json.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::Json;
using win16::testing::Picture;
using win16::testing::program;
using win16::testing::RunResult;
using win16::testing::TempPrefix;
using win16::testing::XServer;

namespace {

class UserX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_x = std::make_unique<XServer>(m_prefix.scratch("x"));
        if (!m_x->failure().empty())
            GTEST_SKIP() << "no X server for the x11 backend: " << m_x->failure();
    }

    void TearDown() override
    {
        if (m_demo) {
            m_demo->kill(SIGTERM);
            m_demo->wait(10s);
        }
        m_demo.reset();
        m_x.reset();
    }

    RunResult ctl(const std::vector<std::string>& args) { return win16::testing::run(program("win16ctl"), args, "", 20s); }

    // userdemo in windows on the X server; the handle of its main window.
    std::string start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {})
    {
        env["WIN16_UI"] = "x11";
        m_demo = std::make_unique<Child>(program("userdemo"), args, env);
        EXPECT_TRUE(m_demo->wait_for_output("ready hwnd=", 10s)) << m_demo->err();
        m_demo->wait_for_output("\n", 2s);
        std::string out = m_demo->out();
        auto at = out.find("ready hwnd=");
        if (at == std::string::npos)
            return "";
        std::string h = out.substr(at + 11);
        return h.substr(0, h.find_first_of(" \n"));
    }

    // Waits for a window of `kind` titled `title`; its handle.
    std::string wait_for(const std::string& kind, const std::string& title)
    {
        RunResult r = ctl({"wait", "--timeout", "10", kind, title});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out.substr(0, r.out.find_first_of("\r\n"));
    }

    Json dump(const std::string& hwnd)
    {
        RunResult r = ctl({"dump", hwnd});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return Json::parse(r.out).value_or(Json{});
    }

    std::optional<Picture> screenshot(const std::string& hwnd)
    {
        auto file = m_prefix.scratch("shots") / (hwnd + ".png");
        RunResult r = ctl({"screenshot", hwnd, file.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return win16::testing::read_png(file);
    }

    // The screen point at (dx, dy) from the top left of control `id` of top-level `hwnd`.
    std::pair<int, int> point_in(const std::string& hwnd, long id, int dx, int dy)
    {
        Json d = dump(hwnd);
        const Json* c = d.child_with_id(id);
        const Json* origin = d.get("client_origin");
        auto xw = m_x->wait_window(d.str("title"), 10s);
        if (!c || !origin || origin->array.size() != 2 || !xw) {
            ADD_FAILURE() << "no control " << id << " in " << hwnd;
            return {0, 0};
        }
        auto [wx, wy] = m_x->origin(*xw);
        auto r = rect_of(*c);
        return {wx + int(origin->array[0].number) + int(r[0]) + dx, wy + int(origin->array[1].number) + int(r[1]) + dy};
    }

    // What control `id` of `hwnd` reports as `key`, once `want` holds for it (or the time is out).
    long wait_number(const std::string& hwnd, long id, const std::string& key, const std::function<bool(long)>& want)
    {
        long v = -1;
        for (int i = 0; i < 100; ++i) {
            Json d = dump(hwnd);
            const Json* c = d.child_with_id(id);
            v = c ? c->num(key) : -1;
            if (want(v))
                break;
            std::this_thread::sleep_for(50ms);
        }
        return v;
    }

    // Has the demo's main window `main` take no messages for three seconds, with the pointer over
    // it: whether the cursor left `idle` before the stall was done.
    bool stall_shows_the_watch(const std::string& main, const std::vector<uint32_t>& idle)
    {
        EXPECT_EQ(ctl({"command", main, "15"}).exit_code, 0);
        EXPECT_TRUE(m_demo->wait_for_output("stall begins", 10s)) << m_demo->out();
        bool watch = false;
        for (int i = 0; i < 100 && !watch && m_demo->out().find("stall done") == std::string::npos; ++i) {
            watch = m_x->cursor_image() != idle;
            if (!watch)
                m_demo->wait_for_output("stall done", 30ms);
        }
        return watch;
    }

    static std::vector<long> rect_of(const Json& control)
    {
        std::vector<long> out;
        if (const Json* r = control.get("rect"))
            for (const auto& v : r->array)
                out.push_back(long(v.number));
        return out;
    }

    TempPrefix m_prefix;
    std::unique_ptr<XServer> m_x;
    std::unique_ptr<Child> m_demo;
};

TEST_F(UserX11, ABoxsIconGetsItsWholeWidthAndTheTextStartsPastIt)
{
    std::string main = start();
    ASSERT_FALSE(main.empty());
    ASSERT_EQ(ctl({"command", main, "7"}).exit_code, 0); // "Just so you know.", with the information icon
    std::string box = wait_for("msgbox", "User Demo");
    ASSERT_FALSE(box.empty());
    Json d = dump(box);
    const Json* icon = d.find_child([](const Json& c) { return (c.num("style") & 0x0F) == 3; }); // SS_ICON
    const Json* text = d.find_child([](const Json& c) { return c.str("text") == "Just so you know."; });
    ASSERT_TRUE(icon && text) << d.str("title");
    auto ri = rect_of(*icon), rt = rect_of(*text);
    ASSERT_EQ(ri.size(), 4u);
    ASSERT_EQ(rt.size(), 4u);
    EXPECT_GE(ri[2] - ri[0], 32) << "the icon control is narrower than its icon";
    EXPECT_GE(ri[3] - ri[1], 32);
    EXPECT_GT(rt[0], ri[2]) << "the text starts over the icon";

    // The picture shows the icon's right half too: the box's face is gray there otherwise.
    auto shot = screenshot(box);
    ASSERT_TRUE(shot);
    uint32_t face = shot->at(shot->width - 2, 2);
    int right_half = 0;
    for (long y = ri[1]; y < ri[1] + 32 && y < shot->height; ++y)
        for (long x = ri[0] + 22; x < ri[0] + 32 && x < shot->width; ++x)
            right_half += shot->at(int(x), int(y)) != face;
    EXPECT_GT(right_half, 20) << "the icon is cut off past 22 pixels";
    ASSERT_EQ(ctl({"answer", box, "OK"}).exit_code, 0);
    EXPECT_TRUE(m_demo->wait_for_output("info result=1", 10s)) << m_demo->out();
}

TEST_F(UserX11, AProgramThatTakesNoMessagesShowsTheWatchOverItsWindows)
{
    std::string main = start();
    ASSERT_FALSE(main.empty());
    auto xw = m_x->wait_window("User Demo", 10s);
    ASSERT_TRUE(xw);
    auto [x, y] = m_x->origin(*xw);
    m_x->move_pointer(x + 100, y + 80); // over the list box that fills the main window
    std::vector<uint32_t> idle = m_x->cursor_image();
    if (idle.empty())
        GTEST_SKIP() << "the X server does not tell its cursor (no XFIXES)";
    EXPECT_TRUE(stall_shows_the_watch(main, idle)) << "the cursor stayed as it was";
    ASSERT_TRUE(m_demo->wait_for_output("stall done", 10s)) << m_demo->out();
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        back = m_x->cursor_image() == idle;
        if (!back)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back) << "the watch stayed after the program took its messages again";
}

// An open menu is a window of its own: a white face inside a frame one pixel wide.
TEST_F(UserX11, AnOpenMenuHasAOnePixelBlackFrame)
{
    std::string main = start();
    ASSERT_FALSE(main.empty());
    auto xw = m_x->wait_window("User Demo", 10s);
    ASSERT_TRUE(xw);
    ASSERT_TRUE(m_x->wait_focus(*xw, 10s));
    m_x->key("alt+e"); // the Extra menu
    auto popup = m_x->wait_popup(10s);
    ASSERT_TRUE(popup) << "no menu opened";
    // The pixels of the ring at `inset` from the edge that are not black.
    auto off_black = [](const Picture& p, int inset) {
        int n = 0;
        for (int x = inset; x < p.width - inset; ++x)
            n += (p.at(x, inset) != 0) + (p.at(x, p.height - 1 - inset) != 0);
        for (int y = inset + 1; y < p.height - 1 - inset; ++y)
            n += (p.at(inset, y) != 0) + (p.at(p.width - 1 - inset, y) != 0);
        return n;
    };
    std::optional<Picture> pic;
    for (int i = 0; i < 100; ++i) { // until it is drawn
        pic = grab(*m_x, *popup);
        if (pic && pic->width > 4 && pic->height > 4 && off_black(*pic, 0) == 0)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(pic && pic->width > 4 && pic->height > 4);
    EXPECT_EQ(off_black(*pic, 0), 0) << "the edge is not all black";
    int ring = 2 * (pic->width - 2) + 2 * (pic->height - 4);
    EXPECT_EQ(off_black(*pic, 1), ring) << "black inside the frame: it is more than a pixel wide";
    m_x->key("Escape");
}

// The server hangs while the program is busy with the watch shown, and dies once the program is
// back: the program, waiting for the server inside a redraw, learns that its display went away
// while the busy watcher is taking the watch off. It ends with its message all the same.
TEST_F(UserX11, AServerThatHangsAndDiesAsTheWatchGoesEndsTheProgram)
{
    // A program whose display broke may not call Xlib again, so the fonts' memory is not handed
    // back: leak checking has nothing to tell here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string main = start({}, {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
    ASSERT_FALSE(main.empty());
    auto xw = m_x->wait_window("User Demo", 10s);
    ASSERT_TRUE(xw);
    auto [x, y] = m_x->origin(*xw);
    m_x->move_pointer(x + 100, y + 80);
    std::vector<uint32_t> idle = m_x->cursor_image();
    if (idle.empty())
        GTEST_SKIP() << "the X server does not tell its cursor (no XFIXES)";
    ASSERT_TRUE(stall_shows_the_watch(main, idle)) << "the watch never came";
    m_x->freeze();
    // A key taken once the stall is over: its redraw asks the hung server where the focus is.
    Child key(program("win16ctl"), {"key", main, "down"});
    ASSERT_TRUE(m_demo->wait_for_output("stall done", 10s)) << m_demo->out();
    // Room for the program to reach the server and for the watcher to take the watch off.
    m_demo->wait_for_output("no more output", 1s);
    m_x->crash();
    RunResult r = m_demo->wait(20s);
    EXPECT_FALSE(r.timed_out) << "the program hung after its display went away";
    EXPECT_EQ(r.exit_code, 1) << "signal " << r.signal << ": " << r.err;
    EXPECT_NE(r.err.find("the X display went away\n"), std::string::npos) << r.err;
    key.wait(10s);
}

// The Test Dialog of userdemo: its name field (203) and its read-only text of seven lines (206).
TEST_F(UserX11, TheCaretBlinksAndADoubleClickSelectsAWord)
{
    std::string main = start();
    ASSERT_FALSE(main.empty());
    ASSERT_EQ(ctl({"key", main, "ctrl+d"}).exit_code, 0);
    std::string dlg = wait_for("dialog", "Test Dialog");
    ASSERT_FALSE(dlg.empty());
    ASSERT_EQ(ctl({"set", dlg, "203", "ab cdef"}).exit_code, 0);
    auto [x, y] = point_in(dlg, 203, 0, 4);
    // On "cdef": the field counts from its left edge in characters of the font's average width.
    Json d = dump(dlg);
    auto r = rect_of(*d.child_with_id(203));
    int right = int(r[2] - r[0]);
    m_x->click(x + std::min(right - 2, 40), y, 2);
    long lo = -1, hi = -1;
    for (int i = 0; i < 100; ++i) {
        Json now = dump(dlg);
        const Json* f = now.child_with_id(203);
        const Json* sel = f ? f->get("selection") : nullptr;
        if (sel && sel->array.size() == 2) {
            lo = long(sel->array[0].number);
            hi = long(sel->array[1].number);
        }
        if (hi > lo)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE((lo == 0 && hi == 2) || (lo == 3 && hi == 7))
        << lo << ".." << hi << " is not a word of \"ab cdef\": " << ctl({"dump", dlg}).out;

    // With the focus in the field and nothing typed, pictures taken over a few blink times differ
    // only inside the field: the caret comes and goes.
    ASSERT_EQ(ctl({"set", dlg, "203", "x"}).exit_code, 0);
    m_x->click(x + 2, y);
    std::set<std::vector<uint32_t>> seen;
    std::optional<Picture> first;
    bool outside = false;
    for (int i = 0; i < 40 && seen.size() < 2; ++i) {
        auto shot = screenshot(dlg);
        ASSERT_TRUE(shot);
        if (!first)
            first = shot;
        else if (shot->width == first->width && shot->height == first->height)
            for (int py = 0; py < shot->height; ++py)
                for (int px = 0; px < shot->width; ++px)
                    if (shot->at(px, py) != first->at(px, py) &&
                        (px < x - m_x->origin(*m_x->wait_window("Test Dialog", 1s)).first - 4 || px > int(r[2]) + 40))
                        outside = true;
        seen.insert(shot->rgb);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen.size(), 2u) << "the caret does not blink";
    EXPECT_FALSE(outside) << "more than the caret changed";
    ASSERT_EQ(ctl({"key", dlg, "escape"}).exit_code, 0);
}

TEST_F(UserX11, TheWheelAndTheThumbScrollAMultiLineField)
{
    std::string main = start();
    ASSERT_FALSE(main.empty());
    ASSERT_EQ(ctl({"key", main, "ctrl+d"}).exit_code, 0);
    std::string dlg = wait_for("dialog", "Test Dialog");
    ASSERT_FALSE(dlg.empty());
    auto [x, y] = point_in(dlg, 206, 10, 10);
    EXPECT_EQ(wait_number(dlg, 206, "first_line", [](long v) { return v == 0; }), 0);
    m_x->wheel(x, y, true);
    long down = wait_number(dlg, 206, "first_line", [](long v) { return v > 0; });
    EXPECT_GT(down, 0) << "the wheel did not scroll the text";
    m_x->wheel(x, y, false);
    EXPECT_EQ(wait_number(dlg, 206, "first_line", [](long v) { return v == 0; }), 0);

    // The thumb, just below the up arrow at the bar's top, dragged to the bottom of the bar.
    Json d = dump(dlg);
    auto r = rect_of(*d.child_with_id(206));
    int bar_x = int(r[2] - r[0]) - 8, height = int(r[3] - r[1]);
    auto [tx, ty] = point_in(dlg, 206, bar_x, 16 + 4);
    m_x->drag(tx, ty, tx, ty + height);
    long dragged = wait_number(dlg, 206, "first_line", [](long v) { return v > 0; });
    EXPECT_GT(dragged, 0) << "dragging the thumb did not scroll the text";
    m_x->drag(tx, ty + height - 40, tx, ty - 40); // from the thumb, now just above the down arrow
    EXPECT_EQ(wait_number(dlg, 206, "first_line", [](long v) { return v == 0; }), 0);
    ASSERT_EQ(ctl({"key", dlg, "escape"}).exit_code, 0);
}

} // namespace
