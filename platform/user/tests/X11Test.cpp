// The x11 backend with userdemo on a private X server: what its boxes and controls look like
// on the display and how they answer the mouse.
#include "XServer.h"

#include "win16/testing/Json.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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
    std::string start(std::vector<std::string> args = {})
    {
        m_demo = std::make_unique<Child>(program("userdemo"), args, std::map<std::string, std::string>{{"WIN16_UI", "x11"}});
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
    ASSERT_EQ(ctl({"command", main, "15"}).exit_code, 0); // three seconds taking nothing
    ASSERT_TRUE(m_demo->wait_for_output("stall begins", 10s)) << m_demo->out();
    bool watch = false;
    for (int i = 0; i < 100 && !watch && m_demo->out().find("stall done") == std::string::npos; ++i) {
        watch = m_x->cursor_image() != idle;
        if (!watch)
            m_demo->wait_for_output("stall done", 30ms);
    }
    EXPECT_TRUE(watch) << "the cursor stayed as it was";
    ASSERT_TRUE(m_demo->wait_for_output("stall done", 10s)) << m_demo->out();
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        back = m_x->cursor_image() == idle;
        if (!back)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back) << "the watch stayed after the program took its messages again";
}

} // namespace
