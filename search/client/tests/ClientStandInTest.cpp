// ferretui against a stand-in search server (dde serve), which prints every transaction it gets
// and advises each poked search text back as if it were a found file.
#include "Desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;
using ferret::testing::Desktop;
using win16::testing::Json;
using win16::testing::Child;

namespace {

// Counts the lines that begin with `start`; a match further along a line does not count. So
// "connect Search" is not found inside a "disconnect" line, and "poke Find" does not count "poke
// Configure". A last line without a newline is still counted: `end` becomes the log's size, and
// `at` then steps past it and ends the loop.
size_t count_lines(const std::string& log, const std::string& start)
{
    size_t n = 0;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        if (log.compare(at, start.size(), start) == 0)
            ++n;
        at = end + 1;
    }
    return n;
}

// Each test gets its own desktop, its own server and its own client, so the totals counted in the
// log belong to that test alone.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<Child>(win16::testing::program("dde"),
                                         std::vector<std::string>{"serve", "Ferret Server", "Search", "Find=", "Configure="},
                                         std::map<std::string, std::string>{{"WIN16_UI", "headless"}});
        // The client starts only after the server reports that it is ready, so a search cannot run
        // before there is a partner to connect to. A fatal failure here skips the test body but
        // not TearDown, which is why TearDown checks both pointers.
        ASSERT_TRUE(server->wait_for_output("ready", 15s)) << server->err();
        client = desk.start("ferretui");
        auto window = desk.wait_for("window", "Ferret Client");
        ASSERT_TRUE(window) << client->err();
        main_window = window->num("hwnd");
    }

    void TearDown() override
    {
        // A test that has already closed the client and waited for it resets the pointer, so the
        // window is not closed a second time.
        if (client) {
            desk.ctl({"close", std::to_string(main_window)});
            client->wait(10s);
        }
        if (server) {
            server->kill(SIGTERM);
            server->wait(10s);
        }
    }

    // Returns the server's output since it started, not just what is new, so the counts taken from
    // it are running totals. The marker is not expected in the output, so a call normally takes
    // the full 300 ms.
    std::string log()
    {
        server->wait_for_output("\x01", 300ms); // collects what has been printed so far
        return server->out();
    }

    // Reads the rows of the list with id 100 in the main window. `list` points into `d`, so the
    // rows are fetched while the dump is still alive. A failed dump or an absent list gives an
    // empty vector, which lets callers poll this without a separate check.
    std::vector<std::string> found() const
    {
        auto d = desk.dump(main_window);
        const Json* list = d ? d->child_with_id(100) : nullptr;
        return list ? list->items() : std::vector<std::string>{};
    }

    // Runs one search through the user interface: opens the dialog with command 1, fills its edit
    // field and clicks the button. A failed ASSERT leaves only this helper, and the calling test
    // goes on with its next line.
    void find(const std::string& text)
    {
        desk.ctl({"command", std::to_string(main_window), "1"});
        auto dlg = desk.wait_for("dialog", "Find String");
        ASSERT_TRUE(dlg);
        auto d = desk.dump(dlg->num("hwnd"));
        ASSERT_TRUE(d);
        const Json* edit = d->find_child([](const Json& c) { return c.str("class") == "EDIT"; });
        ASSERT_TRUE(edit);
        std::string h = std::to_string(dlg->num("hwnd"));
        desk.ctl({"set", h, std::to_string(edit->num("id")), text});
        desk.ctl({"click", h, "Find Next"});
        // Waiting for the dialog to go keeps the next lookup of "Find String" from picking up this
        // one while it is closing.
        ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));
    }

    // Declared first and so destroyed last, after the two child handles that depend on its drive
    // and environment.
    Desktop desk;
    std::unique_ptr<Child> server, client;
    long main_window = 0;
};

TEST_F(StandIn, TwoFindsMakeOneConnectOneAdviseStartAndTwoPokes)
{
    find("C:\\ABCDEFGHIJKLMNOP.TXT");
    ASSERT_TRUE(Desktop::eventually([&] { return found() == std::vector<std::string>{"C:\\ABCDEFGHIJKLMNOP.TXT"}; }));

    // The next Find dialog opens with the text of the last search.
    desk.ctl({"command", std::to_string(main_window), "1"});
    auto dlg = desk.wait_for("dialog", "Find String");
    ASSERT_TRUE(dlg);
    auto d = desk.dump(dlg->num("hwnd"));
    const Json* edit = d ? d->find_child([](const Json& c) { return c.str("class") == "EDIT"; }) : nullptr;
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->str("text"), "C:\\ABCDEFGHIJKLMNOP.TXT");
    desk.ctl({"click", std::to_string(dlg->num("hwnd")), "Cancel"});
    ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));

    find("c:\\abcdefghijklmnop.txt");
    ASSERT_TRUE(Desktop::eventually([&] { return count_lines(log(), "poke Find") == 2; })) << log();
    // The list already has the expected single row, so polling would succeed at once and prove
    // nothing. The pause gives a second row time to appear.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(found(), std::vector<std::string>{"C:\\ABCDEFGHIJKLMNOP.TXT"}) << "the same path in other letters";

    std::string l = log();
    EXPECT_EQ(count_lines(l, "connect Search codepage 1004"), 1u) << l;
    EXPECT_EQ(count_lines(l, "advstart Find"), 1u) << l;
    EXPECT_EQ(count_lines(l, "poke Find"), 2u) << l;
    // The new conversation hands over the client's configuration before anything else.
    EXPECT_EQ(count_lines(l, "poke Configure"), 1u) << l;
    size_t configure = l.find("poke Configure");
    EXPECT_LT(configure, l.find("advstart Find")) << l;
    // The search starts at the Configure poke, so the same text earlier in the log could not
    // satisfy it.
    EXPECT_NE(l.find("0 0 C:\\*.*", configure), std::string::npos) << l;

    // Closing stops the advise loop and ends the conversation.
    desk.ctl({"close", std::to_string(main_window)});
    auto end = client->wait(10s);
    // Tells TearDown that the client has already ended.
    client.reset();
    EXPECT_EQ(end.exit_code, 0);
    ASSERT_TRUE(Desktop::eventually([&] { return count_lines(log(), "disconnect") == 1; })) << log();
    EXPECT_EQ(count_lines(log(), "advstop Find"), 1u) << log();
}

TEST_F(StandIn, ALongBaseNameIsShownWholeInTheBrowseCaption)
{
    desk.write("ABCDEFGHIJKLMNOP.TXT", "hello long");
    find("C:\\ABCDEFGHIJKLMNOP.TXT");
    // The row must exist before it can be selected; the double-click below acts on row 0 of list
    // 100.
    ASSERT_TRUE(Desktop::eventually([&] { return found().size() == 1; }));
    desk.ctl({"select", std::to_string(main_window), "100", "0", "--double"});
    // Accepts a message box as well as a dialog, so an error shown in place of the file fails on
    // the title check, with its text printed, and not on a timeout.
    auto shown = desk.wait_for([](const Json& j) { return j.str("kind") == "dialog" || j.str("kind") == "msgbox"; });
    ASSERT_TRUE(shown);
    // "hello long" is 5 + 1 + 4 = 10 bytes, the size shown in the caption.
    EXPECT_EQ(shown->str("title"), "ABCDEFGHIJKLMNOP.TXT (10 bytes)") << shown->str("text");
    desk.ctl({"close", std::to_string(shown->num("hwnd"))});
    if (shown->str("kind") == "dialog")
        desk.ctl({"click", std::to_string(shown->num("hwnd")), "1"});
}

// Include Subfolders is bit value 4 of the flags, beside the two the dialog always had.
TEST_F(StandIn, IncludeSubfoldersSendsFlagFour)
{
    desk.ctl({"command", std::to_string(main_window), "2"});
    auto dlg = desk.wait_for("dialog", "Configure Search");
    ASSERT_TRUE(dlg);
    std::string h = std::to_string(dlg->num("hwnd"));
    auto d = desk.dump(dlg->num("hwnd"));
    ASSERT_TRUE(d && d->child_with_id(208));
    // A click toggles the box, so the expected flags hold only if it starts out clear.
    EXPECT_FALSE(d->child_with_id(208)->flag("checked"));
    desk.ctl({"click", h, "208"});
    desk.ctl({"click", h, "201"});
    desk.ctl({"click", h, "1"});
    ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));
    ASSERT_TRUE(Desktop::eventually([&] { return log().find("poke Configure") != std::string::npos; })) << log();
    // The flags start at 0; box 208 adds 4 and box 201 adds 2, which gives the 6 at the front of
    // the data.
    EXPECT_NE(log().find("6 0 C:\\*.*"), std::string::npos) << log();
}

TEST_F(StandIn, ClosingWithoutASearchSendsNothing)
{
    // A Find dialog left with Cancel sends nothing either, and the next one shows the old text.
    desk.ctl({"command", std::to_string(main_window), "1"});
    auto dlg = desk.wait_for("dialog", "Find String");
    ASSERT_TRUE(dlg);
    std::string h = std::to_string(dlg->num("hwnd"));
    auto d = desk.dump(dlg->num("hwnd"));
    const Json* edit = d ? d->find_child([](const Json& c) { return c.str("class") == "EDIT"; }) : nullptr;
    ASSERT_TRUE(edit);
    desk.ctl({"set", h, std::to_string(edit->num("id")), "not sent"});
    desk.ctl({"click", h, "Cancel"});
    ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));

    desk.ctl({"close", std::to_string(main_window)});
    auto end = client->wait(10s);
    client.reset();
    EXPECT_EQ(end.exit_code, 0);
    // The client has exited by now, so nothing more can come from it. This looks for the word
    // anywhere in the log, so a "disconnect" would fail the test as well.
    EXPECT_EQ(log().find("connect"), std::string::npos) << log();
}

} // namespace
