// ferretui as a process on a private desktop, with the real ferretsv (and progman where the group
// is built), driven through win16ctl and dde.
#include "Desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ferret::testing::Desktop;
using win16::testing::Json;
using win16::testing::Child;

namespace {

// The text Browse must show when the list has no name to open. The test compares it whole, so the
// two blanks after the first sentence and the quotes around Browse... count as much as the words.
const char kNoFileName[] =
    "I could not display a file because I could not get a correct filename.  After one or more files have been "
    "found, select a file and then choose the \"Browse...\" menu item to view a file.";

// The fixture holds one desktop and the processes a test starts on it. A test picks start_server,
// start_client or start_both, then works the client through command, find and configure, and reads
// the outcome with found, box or a dump. The client handles what it is sent in its own process and
// its own time, so a result is polled for, while the absence of one is checked by letting a fixed
// time pass. A null process pointer means not started or already ended, and TearDown goes by that.
class FerretClient : public ::testing::Test {
protected:
    // The three files carry the numbers the tests rely on. Two hold the word "ferret", in
    // different case, so a search must ignore case to list both. OTHER.TXT never matches but still
    // counts as searched, which gives "3/3" in the caption. The first text is 17 bytes long, the
    // size the Browse title shows, and "in capitals" stands in README.TXT alone, for a list of one
    // name.
    void SetUp() override
    {
        desk.write("NOTES.TXT", "some ferret notes");
        desk.write("README.TXT", "A FERRET, in capitals");
        desk.write("OTHER.TXT", "nothing to see here");
    }

    // The client goes first and by its window, the way a user would end it, while the server is
    // still there to take the end of the conversation. The server and Program Manager have no such
    // duty left and get a signal.
    void TearDown() override
    {
        if (client) {
            // The handle is still 0 when start_client failed before it saw a window, and then
            // there is nothing to send a close to.
            if (main_window)
                desk.ctl({"close", std::to_string(main_window)});
            client->wait(10s);
        }
        if (server) {
            server->kill(SIGTERM);
            server->wait(10s);
        }
        if (progman) {
            progman->kill(SIGTERM);
            progman->wait(10s);
        }
    }

    // Leaves a server that answers and has a directory. The ASSERTs return from this method alone,
    // so a caller has to look at HasFatalFailure before it goes on.
    void start_server()
    {
        server = desk.start("ferretsv");
        // A started process is not yet a registered DDE service, so readiness is judged by a
        // Status request that succeeds and not by the process being there.
        ASSERT_TRUE(Desktop::eventually(
            [&] { return desk.dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }))
            << "ferretsv does not answer: " << server->err();
        // The server starts with no directory; the client starts believing in C:\*.*. The run
        // command hands the server the client's defaults this way too.
        auto r = desk.dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\*.*"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // Sets main_window, which found, command and TearDown address. The window has to be awaited,
    // since the process starts before its window exists.
    void start_client()
    {
        client = desk.start("ferretui");
        auto window = desk.wait_for("window", "Ferret Client");
        ASSERT_TRUE(window) << "no client window: " << client->err();
        main_window = window->num("hwnd");
    }

    // The server comes first so that it has its directory before the client can ask for a search.
    void start_both()
    {
        start_server();
        // A failed ASSERT in start_server returns only from start_server. Without this check a
        // client would be started against a server that never answered; the tests repeat the check
        // after start_both for the same reason.
        if (HasFatalFailure())
            return;
        start_client();
    }

    // The names now in the found-file list, in list order. An empty result also stands for a
    // window that could not be dumped, so a wait for names simply tries again.
    std::vector<std::string> found() const
    {
        auto d = desk.dump(main_window);
        if (!d)
            return {};
        // 100 is IDC_FOUNDFILES. This file writes control and command ids as plain numbers, so a
        // change in resource.h has to be made here too.
        const Json* list = d->child_with_id(100);
        return list ? list->items() : std::vector<std::string>{};
    }

    // Sends a menu command to the main window by its number in resource.h: 1 Find, 2 Configure, 3
    // Clear, 10 Browse, 20 to 25 the DDE queries. Success means that the command was delivered,
    // not that the client has finished with it.
    void command(int id) const
    {
        auto r = desk.ctl({"command", std::to_string(main_window), std::to_string(id)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // The next message box of the desktop, answered with its first button once read.
    std::optional<Json> box()
    {
        // The description is taken before the answer, so its text, title and icon can still be
        // compared after the box has closed.
        auto b = desk.wait_for([](const Json& j) { return j.str("kind") == "msgbox"; });
        if (b) {
            desk.ctl({"answer", std::to_string(b->num("hwnd")), "OK"});
            // Waiting for the box to go keeps the next call from picking up this same box and
            // taking it for a new one.
            desk.wait_gone(b->num("hwnd"));
        }
        return b;
    }

    // True after the whole time has passed without a message box, so each successful check costs
    // that long. A box that does appear is left unanswered.
    bool no_box_for(std::chrono::milliseconds time) const
    {
        return !desk.wait_for([](const Json& j) { return j.str("kind") == "msgbox"; }, time);
    }

    // Matches a part of the label, so the caller need not know its exact spelling. The pointer
    // belongs to the dialog description passed in and must not outlive it.
    static const Json* control_of(const Json& dialog, const std::string& cls, const std::string& text_part)
    {
        return dialog.find_child([&](const Json& c) {
            return c.str("class") == cls && c.str("text").find(text_part) != std::string::npos;
        });
    }

    // Runs one search through the Find dialog. The client closes the dialog before it starts the
    // search (CloseFindDlg comes before BeginDDESearchFind), so a dialog that has gone does not
    // yet mean a search under way: callers have to poll for names or watch for a box.
    void find(const std::string& text)
    {
        command(1);
        auto dlg = desk.wait_for("dialog", "Find String");
        ASSERT_TRUE(dlg) << "no Find dialog";
        auto d = desk.dump(dlg->num("hwnd"));
        ASSERT_TRUE(d);
        // The dialog is the system's own and its ids are not in resource.h, so the field is found
        // by its class and the button by its label, and their ids are read from the dump.
        const Json* edit = d->find_child([](const Json& c) { return c.str("class") == "EDIT"; });
        const Json* next = control_of(*d, "BUTTON", "Find Next");
        ASSERT_TRUE(edit && next);
        std::string hwnd = std::to_string(dlg->num("hwnd"));
        ASSERT_EQ(desk.ctl({"set", hwnd, std::to_string(edit->num("id")), text}).exit_code, 0);
        ASSERT_EQ(desk.ctl({"click", hwnd, std::to_string(next->num("id"))}).exit_code, 0);
        ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));
    }

    // What configure enters. The defaults are the client's own starting values, so a test names
    // just what differs. All of them are applied each time: {.subfolders = true} also switches
    // continuous searches and the group off again if an earlier call had set them.
    struct Settings {
        bool group = false;
        bool continuous = false;
        bool subfolders = false;
        std::string delay = "0";
        std::string directory = "C:\\*.*";
        std::string timeout = "2000";
        std::string node = "";
    };

    // Opens Configure, fills it and presses OK; returns the dialog's handle.
    long configure(const Settings& s)
    {
        command(2);
        auto dlg = desk.wait_for("dialog", "Configure Search");
        // An ASSERT needs a function returning void, so a missing dialog is recorded here and
        // reported as handle 0, which the callers check.
        EXPECT_TRUE(dlg);
        if (!dlg)
            return 0;
        long h = dlg->num("hwnd");
        std::string hs = std::to_string(h);
        auto d = desk.dump(h);
        // Reads the state from the dump taken when the dialog opened. That stays good enough
        // because each check box is looked at before its own click and clicked at most once. A
        // control that is not there reads as unchecked.
        auto checked = [&](int id) {
            const Json* c = d->child_with_id(id);
            return c && c->flag("checked");
        };
        // A click toggles, so it is sent only where the box differs from the wanted state;
        // clicking regardless would switch off an option that was already on.
        if (checked(201) != s.group)
            desk.ctl({"click", hs, "201"});
        if (checked(202) != s.continuous)
            desk.ctl({"click", hs, "202"});
        if (checked(208) != s.subfolders)
            desk.ctl({"click", hs, "208"});
        // The delay field is disabled until Continuous is checked, and the client handles that
        // click in its own time. The dialog is dumped afresh until the field is enabled, so the
        // text does not arrive too early.
        if (s.continuous)
            Desktop::eventually([&] {
                auto now = desk.dump(h);
                const Json* c = now ? now->child_with_id(204) : nullptr;
                return c && c->flag("enabled");
            });
        // Without continuous searches the field stays disabled and is left alone; SetSearchParms
        // then keeps the delay it had.
        if (s.continuous)
            desk.ctl({"set", hs, "204", s.delay});
        desk.ctl({"set", hs, "205", s.directory});
        desk.ctl({"set", hs, "206", s.timeout});
        desk.ctl({"set", hs, "207", s.node});
        // Presses OK and returns at once. The dialog may close, or stay open behind an error box,
        // and which of the two is expected is for the caller to check.
        desk.ctl({"click", hs, "1"});
        return h;
    }

    // For settings that should be accepted. A closed dialog alone does not prove that they were: a
    // node that cannot be reached closes it as well, after an error box. Where that matters,
    // no_box_for follows.
    void configure_ok(const Settings& s)
    {
        long h = configure(s);
        ASSERT_TRUE(h);
        ASSERT_TRUE(desk.wait_gone(h)) << "the Configure dialog stayed open";
    }

    // Declared before the processes, so it is destroyed after them: members go in reverse order,
    // and no process object outlives its desktop.
    Desktop desk;
    std::unique_ptr<Child> server, client, progman;
    long main_window = 0;
};

bool holds_exactly(std::vector<std::string> items, std::vector<std::string> expected)
{
    std::sort(items.begin(), items.end());
    std::sort(expected.begin(), expected.end());
    return items == expected;
}

// The list takes a path once whatever its case, and Clear empties the window without ending a
// continuous search.
TEST_F(FerretClient, FindFillsTheListOnceAndClearLetsTheSearchGoOn)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());

    find("ferret");
    ASSERT_TRUE(Desktop::eventually([&] { return holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}); }))
        << "list: " << ::testing::PrintToString(found());

    // The same files under another case of their names: the server now reports "c:\...".
    configure_ok({.continuous = true, .delay = "2", .directory = "c:\\*.*"});
    find("ferret");
    // The list is already right at this moment, so polling would succeed at once and prove
    // nothing. The sleep gives a wrong second entry the time to turn up.
    std::this_thread::sleep_for(4s); // more than one pass over the three files
    EXPECT_TRUE(holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}))
        << "a path already listed in another case was added: " << ::testing::PrintToString(found());

    // The lower-case drive letter in the refilled list shows that the names come from the second,
    // still running search. The delay between passes leaves a while in which the list can be seen
    // empty.
    command(3);
    EXPECT_TRUE(Desktop::eventually([&] { return found().empty(); }, 5s)) << "Clear left the list as it was";
    EXPECT_TRUE(Desktop::eventually([&] { return holds_exactly(found(), {"c:\\NOTES.TXT", "c:\\README.TXT"}); }))
        << "the search did not go on after Clear: " << ::testing::PrintToString(found());
}

TEST_F(FerretClient, ASecondFindBringsTheOpenDialogForward)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    command(1);
    ASSERT_TRUE(desk.wait_for("dialog", "Find String"));
    command(1);
    // Time for a second dialog to open if the client were going to open one; the count below would
    // then be 2.
    std::this_thread::sleep_for(1s);
    auto all = desk.list();
    auto dialogs = std::count_if(all.begin(), all.end(), [](const Json& j) { return j.str("title") == "Find String"; });
    EXPECT_EQ(dialogs, 1);

    // The dialog shows only the text field and its buttons.
    auto dlg = desk.wait_for("dialog", "Find String");
    ASSERT_TRUE(dlg);
    auto d = desk.dump(dlg->num("hwnd"));
    ASSERT_TRUE(d);
    // Options hidden by the FR_HIDE flags are still controls of the dialog, so the test asks
    // whether they are visible and not whether they exist.
    EXPECT_FALSE(d->find_child([](const Json& c) {
        return c.str("class") == "BUTTON" && c.flag("visible") &&
               (c.str("text").find("Match") != std::string::npos || c.str("text").find("Whole") != std::string::npos ||
                c.str("text").find("Up") != std::string::npos || c.str("text").find("Down") != std::string::npos);
    }));
    desk.ctl({"close", std::to_string(dlg->num("hwnd"))});
    EXPECT_TRUE(desk.wait_gone(dlg->num("hwnd")));
}

// Covers both ways into the Browse dialog and three reasons for a box instead: no selection, an
// empty file and a file that is gone.
TEST_F(FerretClient, BrowseShowsTheFileAndReportsWhatStopsIt)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());

    command(10);
    auto b = box();
    ASSERT_TRUE(b) << "Browse with an empty list showed nothing";
    EXPECT_EQ(b->str("text"), kNoFileName);
    EXPECT_EQ(b->str("icon"), "exclamation");
    EXPECT_EQ(b->str("title"), "Ferret Client");

    find("ferret");
    ASSERT_TRUE(Desktop::eventually([&] { return found().size() == 2; }));
    auto items = found();
    // The order in which the server reports files is not assumed, so the index of each name is
    // looked up. Both indexes stay valid to the end because this search is not continuous and
    // nothing clears the list.
    long notes = std::find(items.begin(), items.end(), "C:\\NOTES.TXT") - items.begin();
    long readme = std::find(items.begin(), items.end(), "C:\\README.TXT") - items.begin();
    std::string main = std::to_string(main_window);

    // Browse and a double click show the same dialog.
    for (bool double_click : {false, true}) {
        if (double_click) {
            // A double click opens the dialog by itself; the other branch just selects the name
            // and needs the Browse command after it.
            ASSERT_EQ(desk.ctl({"select", main, "100", std::to_string(notes), "--double"}).exit_code, 0);
        } else {
            ASSERT_EQ(desk.ctl({"select", main, "100", std::to_string(notes)}).exit_code, 0);
            command(10);
        }
        auto dlg = desk.wait_for("dialog", "NOTES.TXT (17 bytes)");
        ASSERT_TRUE(dlg) << "no Browse dialog (double click: " << double_click << ")";
        auto d = desk.dump(dlg->num("hwnd"));
        ASSERT_TRUE(d);
        const Json* text = d->child_with_id(301);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->str("text"), "some ferret notes");
        // Only OK ends it: Escape and Close leave it open.
        desk.ctl({"key", std::to_string(dlg->num("hwnd")), "esc"});
        desk.ctl({"close", std::to_string(dlg->num("hwnd"))});
        // One wait covers both attempts: if either Escape or Close ended the dialog, it would be
        // gone within the second.
        EXPECT_FALSE(desk.wait_gone(dlg->num("hwnd"), 1s));
        desk.ctl({"click", std::to_string(dlg->num("hwnd")), "1"});
        ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));
    }

    // An empty file has nothing to show; a deleted one cannot be opened.
    std::ofstream(desk.drive() / "README.TXT", std::ios::trunc).close();
    // The name is still listed from the earlier search, though the file is now empty. Browse reads
    // the file when asked, so it meets the change.
    desk.ctl({"select", main, "100", std::to_string(readme)});
    command(10);
    b = box();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->str("text"), "I could not display the file.");

    fs::remove(desk.drive() / "NOTES.TXT");
    desk.ctl({"select", main, "100", std::to_string(notes)});
    command(10);
    b = box();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->str("text"), "Couldn't open 'C:\\NOTES.TXT' (File not found).");
    EXPECT_EQ(b->str("icon"), "exclamation");
}

TEST_F(FerretClient, AFileLongerThanAnEditFieldHoldsIsShownWhole)
{
    // The first line makes the file a match. Each further line adds 29 bytes to the first 8, so
    // the loop stops at 8 + 2414 * 29 = 70014, more than the 65535 a 16-bit length can hold. The
    // file is written before the server starts, so the first pass meets it.
    std::string big = "ferret\r\n";
    while (big.size() < 70000)
        big += "line of text in a long file\r\n";
    desk.write("BIG.TXT", big);
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    find("ferret");
    ASSERT_TRUE(Desktop::eventually([&] {
        auto items = found();
        return std::find(items.begin(), items.end(), "C:\\BIG.TXT") != items.end();
    }));
    auto items = found();
    long big_index = std::find(items.begin(), items.end(), "C:\\BIG.TXT") - items.begin();
    desk.ctl({"select", std::to_string(main_window), "100", std::to_string(big_index), "--double"});
    auto dlg = desk.wait_for("dialog", "BIG.TXT (" + std::to_string(big.size()) + " bytes)");
    ASSERT_TRUE(dlg);
    auto d = desk.dump(dlg->num("hwnd"));
    ASSERT_TRUE(d);
    // The length is compared first, so that a cut text shows up as a short number beside the long
    // difference of the two texts.
    EXPECT_EQ(d->child_with_id(301)->str("text").size(), big.size());
    EXPECT_EQ(d->child_with_id(301)->str("text"), big);
    desk.ctl({"click", std::to_string(dlg->num("hwnd")), "1"});
    EXPECT_TRUE(desk.wait_gone(dlg->num("hwnd")));
}

TEST_F(FerretClient, ConfigureChecksInOrderAndAFailureKeepsTheOldSettings)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());

    // Three fields are wrong at once: no delay, an unknown directory and no time-out. The box that
    // comes up first therefore shows which check runs first, and mending one field at a time leads
    // through the rest in order.
    long h = configure({.continuous = true, .delay = "", .directory = "C:\\NOWHERE", .timeout = ""});
    ASSERT_TRUE(h);
    std::string hs = std::to_string(h);
    // The focus moves after the box has been answered, so the dialog is dumped again and again for
    // up to five seconds.
    auto focus_on = [&](int id) {
        return Desktop::eventually([&] {
            auto d = desk.dump(h);
            const Json* c = d ? d->child_with_id(id) : nullptr;
            return c && c->flag("focus");
        }, 5s);
    };

    auto b = box();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->str("text"),
              "When \"Continuous Searches\" is checked, you must supply a \"Search Delay\" value.");
    EXPECT_EQ(b->str("icon"), "exclamation");
    EXPECT_TRUE(focus_on(204));

    desk.ctl({"set", hs, "204", "3"});
    desk.ctl({"click", hs, "1"});
    b = box();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->str("text"), "The path \"C:\\NOWHERE\" is invalid.  Please enter another path.");
    EXPECT_EQ(b->str("icon"), "information");
    EXPECT_TRUE(focus_on(205));

    desk.ctl({"set", hs, "205", "C:\\*.*"});
    // An empty text and one without a leading digit are refused alike, as ParseTimeout needs at
    // least one digit.
    for (const char* timeout : {"", "abc"}) {
        desk.ctl({"set", hs, "206", timeout});
        desk.ctl({"click", hs, "1"});
        b = box();
        ASSERT_TRUE(b) << "time-out '" << timeout << "'";
        EXPECT_EQ(b->str("text"), "You must supply a \"Xaction Timeout\" value.") << "time-out '" << timeout << "'";
        EXPECT_TRUE(focus_on(206));
    }

    // No server at that node: the error is shown, the dialog closes, nothing changes.
    desk.ctl({"set", hs, "206", "100000"});
    desk.ctl({"set", hs, "207", "ELSEWHERE"});
    desk.ctl({"click", hs, "1"});
    b = box();
    ASSERT_TRUE(b);
    // The specified text first; below it what the link to the node said (ssh's own words).
    EXPECT_EQ(b->str("text").substr(0, b->str("text").find('\n')), "A connection attempt was not acknowledged.");
    EXPECT_NE(b->str("text").find("\nThe link to node ELSEWHERE said: ssh: "), std::string::npos) << b->str("text");
    ASSERT_TRUE(desk.wait_gone(h));

    // The dialog is opened afresh because it shows the client's stored settings. Each value typed
    // before the failed connection, the valid ones included, must have been dropped.
    command(2);
    auto dlg = desk.wait_for("dialog", "Configure Search");
    ASSERT_TRUE(dlg);
    auto d = desk.dump(dlg->num("hwnd"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->child_with_id(207)->str("text"), "");
    EXPECT_EQ(d->child_with_id(206)->str("text"), "2000");
    EXPECT_EQ(d->child_with_id(205)->str("text"), "C:\\*.*");
    EXPECT_FALSE(d->child_with_id(202)->flag("checked"));
    EXPECT_FALSE(d->child_with_id(204)->flag("enabled")) << "the delay opens disabled without continuous searches";
    EXPECT_FALSE(d->child_with_id(203)->flag("enabled"));
    // The limits keep typed text within the client's buffers: 127 is PATHBUFFERSIZE less the
    // closing zero and 32 is NODENAMESIZE less the same. Six characters are just enough for
    // 100000.
    EXPECT_EQ(d->child_with_id(204)->num("limit"), 4);
    EXPECT_EQ(d->child_with_id(205)->num("limit"), 127);
    EXPECT_EQ(d->child_with_id(206)->num("limit"), 6);
    EXPECT_EQ(d->child_with_id(207)->num("limit"), 32);
    // Button 2 is Cancel, which leaves the settings as they are for the next step.
    desk.ctl({"click", std::to_string(dlg->num("hwnd")), "2"});
    ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));

    // A configuration the server takes becomes the client's own.
    configure_ok({.continuous = true, .subfolders = true, .delay = "7", .directory = "C:\\*.TXT", .timeout = "100000"});
    EXPECT_TRUE(no_box_for(1s));
    command(2);
    dlg = desk.wait_for("dialog", "Configure Search");
    ASSERT_TRUE(dlg);
    d = desk.dump(dlg->num("hwnd"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->child_with_id(204)->str("text"), "7");
    EXPECT_EQ(d->child_with_id(205)->str("text"), "C:\\*.TXT");
    EXPECT_EQ(d->child_with_id(206)->str("text"), "100000");
    EXPECT_TRUE(d->child_with_id(202)->flag("checked"));
    EXPECT_TRUE(d->child_with_id(208)->flag("checked"));
    EXPECT_EQ(d->child_with_id(208)->str("text"), "Include Subfolders");
    desk.ctl({"click", std::to_string(dlg->num("hwnd")), "2"});
}

TEST_F(FerretClient, TheDdeMenuShowsTheSixSystemAnswers)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    const std::string help =
        "The supported topics are:\r\nSystem: Generic DDE server services.\r\nSearch: Text search services.\r\n\n"
        "The supported System items are:\r\nTopics: Get a topic list.\r\nSysItems: Get an item list for this "
        "topic.\r\nReturnMessage: Get info about the last WM_DDE_ACK sent.\r\nStatus: Get server status.\r\n"
        "Formats: Get a format list.\r\nHelp: Get help info (print this message).\r\n\nThe supported Search items "
        "are:\r\nTopicItemList: Get an item list for this topic.\r\nConfigure: Set search config parms.\r\nFind: "
        "Search files for a given string.\r\n";
    struct Query {
        int id;
        std::string caption;
        std::string text;
    };
    const Query queries[] = {
        {20, "Topics Item",
         "Other than the System topic, this server supports the following topics (which are returned to a client "
         "within a tab-delimited list):\nSearch"},
        {21, "SysItems Item",
         "This server supports the following System topic items (which are returned to a client within a "
         "tab-delimited list):\nTopics\tSysItems\tReturnMessage\tStatus\tFormats\tHelp"},
        {22, "ReturnMessage Item",
         "The following message describes the result of the last transaction/WM_DDE_ACK message:\n(No information)"},
        {23, "Status Item",
         "The following string describes the current server status, and should be either \"Ready\" or "
         "\"Busy\":\nReady"},
        {24, "Formats Item",
         "This server supports the following format numbers (the clipboard formats as defined in windows.h [CF_* "
         "constants] or returned by RegisterClipboardFormat( ), which are returned to a client within a "
         "tab-delimited list):\n1"},
        {25, "Help Item", help}, // longer than the 512-byte text buffer: shown whole
    };
    // One query at a time: box() returns only after the message box has been answered and awaited
    // to go, so the next command finds the main window free again.
    for (const auto& q : queries) {
        command(q.id);
        auto b = box();
        ASSERT_TRUE(b) << q.caption;
        EXPECT_EQ(b->str("title"), q.caption);
        EXPECT_EQ(b->str("icon"), "information") << q.caption;
        EXPECT_EQ(b->str("text"), q.text) << q.caption;
    }
    // Guards the test's own data. The Help case shows something only while its text is longer than
    // STRINGBUFFERSIZE, 512; a shorter one would pass without testing that.
    EXPECT_EQ(help.size(), 518u);
}

TEST_F(FerretClient, NoServerMeansAConnectionErrorAndNothingElse)
{
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    command(23);
    auto b = box();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->str("text"), "A connection attempt was not acknowledged.\n"
                              "Nothing on this machine answers as \"Ferret Server\": is the server running?");
    EXPECT_EQ(b->str("icon"), "exclamation");
    // The failed connection must give one box, not a second one from the request that could not be
    // sent.
    EXPECT_TRUE(no_box_for(1s));
}

// A server that has no directory (started after the client was configured, or started again)
// gets the client's configuration on the first Find of each new conversation; a Find on a
// conversation whose server has gone says so, and the next one connects anew.
TEST_F(FerretClient, ANewConversationSendsTheConfigurationFirst)
{
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    // Started directly and not through start_server, which would poke a directory and hide whether
    // the client sends its own.
    server = desk.start("ferretsv");
    ASSERT_TRUE(Desktop::eventually(
        [&] { return desk.dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }));
    // The server has no directory: without the client's Configure nothing would be found.
    find("ferret");
    EXPECT_TRUE(no_box_for(1s));
    ASSERT_TRUE(Desktop::eventually([&] { return holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}); }))
        << ::testing::PrintToString(found());

    // What the dialog shows is what a new server gets: a directory set through Configure.
    fs::create_directory(desk.drive() / "SUB");
    desk.write("SUB/DEEP.TXT", "a ferret below");
    configure_ok({.directory = "C:\\SUB"});
    server->kill(SIGTERM);
    // The old server must have ended before the new one starts, or the Status request below could
    // be answered by the wrong one.
    server->wait(10s);
    server = desk.start("ferretsv");
    ASSERT_TRUE(Desktop::eventually(
        [&] { return desk.dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }));

    // Empties the list so that the names found before the restart cannot be mistaken for results
    // of the new conversation.
    command(3); // Clear
    find("ferret");
    auto gone = box();
    ASSERT_TRUE(gone) << "a Find on the old conversation said nothing";
    EXPECT_EQ(gone->str("text"), "The server has gone: the conversation with it has ended.  Find again to connect anew.");
    EXPECT_TRUE(found().empty());

    find("ferret");
    EXPECT_TRUE(no_box_for(1s));
    // Finding DEEP.TXT alone shows which configuration was sent. With the default C:\*.* and no
    // subfolders the list would hold NOTES.TXT and README.TXT instead.
    EXPECT_TRUE(Desktop::eventually([&] { return holds_exactly(found(), {"C:\\SUB\\DEEP.TXT"}); }))
        << ::testing::PrintToString(found());
}

// The caption and the status line tell how the search goes; Include Subfolders finds what lies
// below the directory.
TEST_F(FerretClient, TheCaptionTellsTheSearchAndSubfoldersComeWithTheFlag)
{
    fs::create_directory(desk.drive() / "SUB");
    desk.write("SUB/DEEP.TXT", "a ferret below");
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    // Looks the window up by its handle because its title is what changes here. A missing window
    // gives an empty description, so the comparison fails with a readable message.
    auto main = [&] {
        for (const Json& w : desk.list())
            if (w.num("hwnd") == main_window)
                return w;
        return Json{};
    };
    find("ferret");
    // 3/3 counts the files searched at the top of the drive, the one without a match included.
    // DEEP.TXT is left out until subfolders are switched on, and then it becomes 4/4.
    EXPECT_TRUE(Desktop::eventually([&] { return main().str("title") == "Ferret Client - Done C:\\*.* 3/3"; }))
        << main().str("title");
    EXPECT_EQ(main().str("status"), "Done C:\\*.* 3/3   2 names");
    EXPECT_TRUE(holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}));

    configure_ok({.subfolders = true});
    find("ferret");
    EXPECT_TRUE(Desktop::eventually([&] { return main().str("title") == "Ferret Client - Done C:\\*.* 4/4"; }))
        << main().str("title");
    EXPECT_TRUE(holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT", "C:\\SUB\\DEEP.TXT"}))
        << ::testing::PrintToString(found());
    EXPECT_EQ(main().str("status"), "Done C:\\*.* 4/4   3 names");

    // With no directory on the server, the client says so.
    ASSERT_EQ(desk.dde({"poke", "Ferret Server", "Search", "Configure", "0 0"}).exit_code, 0);
    EXPECT_TRUE(Desktop::eventually(
        [&] { return main().str("title") == "Ferret Client - The server has no directory to search"; }))
        << main().str("title");
}

// The status text counts the names the list holds, and Clear Window brings it back to none.
TEST_F(FerretClient, TheStatusLineCountsTheListedNames)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    auto status = [&] {
        for (const Json& w : desk.list())
            if (w.num("hwnd") == main_window)
                return w.str("status");
        return std::string("(no window)");
    };
    // The count ends the text, after what the server says of the search when it says something.
    auto counts = [&](const std::string& names) {
        // Three blanks separate the progress from the count, and they are part of the match, so "2
        // names" is not found at the end of "12 names".
        std::string now = status();
        return now == names || now.ends_with("   " + names);
    };
    // Before the first search there is no progress, so the status line is the count alone and can
    // be compared whole.
    EXPECT_TRUE(Desktop::eventually([&] { return status() == "0 names"; })) << status();
    // This text stands in one file, which brings out the singular form of the count.
    find("in capitals");
    EXPECT_TRUE(Desktop::eventually([&] { return found().size() == 1 && counts("1 name"); }))
        << status();
    command(3);
    EXPECT_TRUE(Desktop::eventually([&] { return counts("0 names"); })) << status();
    // Continuous searches: the pass that the next text joins comes round again, so it finds both.
    configure_ok({.continuous = true, .delay = "0"});
    find("ferret");
    EXPECT_TRUE(Desktop::eventually([&] { return found().size() == 2 && counts("2 names"); }))
        << status();
}

TEST_F(FerretClient, TheGroupGetsEachFoundFileOnce)
{
    // Program Manager has to answer before the client is asked to build a group in it.
    progman = desk.start("progman");
    ASSERT_TRUE(Desktop::eventually(
        [&] { return desk.dde({"request", "PROGMAN", "PROGMAN", "Groups"}).exit_code == 0; }));
    start_both();
    ASSERT_FALSE(HasFatalFailure());

    configure_ok({.group = true, .continuous = true, .delay = "1"});
    find("ferret");
    auto group = [&] { return desk.dde({"request", "PROGMAN", "PROGMAN", "Files Found"}); };
    ASSERT_TRUE(Desktop::eventually([&] {
        auto g = group();
        return g.exit_code == 0 && g.out.find("\"C:\\NOTES.TXT\"") != std::string::npos &&
               g.out.find("\"C:\\README.TXT\"") != std::string::npos;
    })) << group().out;
    std::this_thread::sleep_for(4s); // further passes report both files again

    auto g = group();
    // Counts how often a text occurs in the group's answer. The quotes in the needles below tie
    // the match to a complete path.
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = g.out.find(needle); at != std::string::npos; at = g.out.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("\"C:\\NOTES.TXT\""), 1u) << g.out;
    EXPECT_EQ(count("\"C:\\README.TXT\""), 1u) << g.out;
    EXPECT_EQ(count("\"C:\\OTHER.TXT\""), 0u) << g.out;
    // An item pairs the base name, as its title, with the full path, as its command.
    EXPECT_NE(g.out.find("\"NOTES.TXT\",\"C:\\NOTES.TXT\""), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("file.ico"), std::string::npos) << "items show the client's file.ico: " << g.out;
    EXPECT_TRUE(holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}));
}

// Program Manager's commands put their arguments in parentheses, so an unquoted path such as
// C:\X(1)\NOTE.TXT would end the argument list too early and the command would be refused.
TEST_F(FerretClient, AGroupItemForAPathWithParenthesesIsQuoted)
{
    desk.write("X(1)/NOTE.TXT", "a ferret in brackets");
    progman = desk.start("progman");
    ASSERT_TRUE(Desktop::eventually(
        [&] { return desk.dde({"request", "PROGMAN", "PROGMAN", "Groups"}).exit_code == 0; }));
    start_both();
    ASSERT_FALSE(HasFatalFailure());

    configure_ok({.group = true, .directory = "C:\\X(1)\\*.*"});
    EXPECT_TRUE(no_box_for(500ms));
    find("ferret");
    ASSERT_TRUE(Desktop::eventually([&] { return found() == std::vector<std::string>{"C:\\X(1)\\NOTE.TXT"}; }))
        << ::testing::PrintToString(found());
    EXPECT_TRUE(Desktop::eventually([&] {
        auto g = desk.dde({"request", "PROGMAN", "PROGMAN", "Files Found"});
        return g.out.find("\"NOTE.TXT\",\"C:\\X(1)\\NOTE.TXT\"") != std::string::npos;
    })) << desk.dde({"request", "PROGMAN", "PROGMAN", "Files Found"}).out;
    EXPECT_TRUE(no_box_for(500ms)) << "an execute was refused";
}

TEST_F(FerretClient, ASecondStartOpensASecondClient)
{
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    auto second = desk.start("ferretui");
    // Both windows have the same title, so the first is ruled out by its handle. The process id
    // below then shows that the new window belongs to the second start.
    auto other = desk.wait_for([&](const Json& j) {
        return j.str("kind") == "window" && j.str("title") == "Ferret Client" && j.num("hwnd") != main_window;
    });
    ASSERT_TRUE(other) << second->err();
    EXPECT_EQ(other->num("pid"), second->pid()) << "the second start has a window of its own";
    desk.ctl({"close", std::to_string(other->num("hwnd"))});
    EXPECT_EQ(second->wait(10s).exit_code, 0);
    EXPECT_TRUE(desk.dump(main_window)) << "the first client is still there";
}

TEST_F(FerretClient, ClosingAfterTheServerLeftSendsNothing)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    find("ferret");
    ASSERT_TRUE(Desktop::eventually([&] { return found().size() == 2; }));

    // The server's window closed: it unregisters its service and ends.
    auto server_window = desk.wait_for("window", "Ferret Server");
    ASSERT_TRUE(server_window);
    ASSERT_EQ(desk.ctl({"close", std::to_string(server_window->num("hwnd"))}).exit_code, 0);
    auto end = server->wait(10s);
    EXPECT_EQ(end.exit_code, 0) << end.err;
    // The server has already ended; without the reset TearDown would signal it and wait for it
    // again.
    server.reset();
    std::this_thread::sleep_for(500ms); // the unregistration reaches the client

    // An advise stop on the dead conversation would fail and put up an error box, and the
    // client would not end.
    ASSERT_EQ(desk.ctl({"close", std::to_string(main_window)}).exit_code, 0);
    auto result = client->wait(10s);
    // The result has been taken, and the reset keeps TearDown from closing a window that no longer
    // exists.
    client.reset();
    EXPECT_FALSE(result.timed_out) << "the client did not end after its window closed";
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The counterpart of the test above: here the server is alive, so the client has a conversation to
// end properly before it exits with 0.
TEST_F(FerretClient, ClosingAfterASearchStopsTheAdviseLoopAndExitsCleanly)
{
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    find("ferret");
    ASSERT_TRUE(Desktop::eventually([&] { return found().size() == 2; }));
    ASSERT_EQ(desk.ctl({"close", std::to_string(main_window)}).exit_code, 0);
    auto result = client->wait(10s);
    client.reset();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The server goes on serving other clients.
    EXPECT_EQ(desk.dde({"request", "Ferret Server", "System", "Status"}).exit_code, 0);
}

} // namespace
