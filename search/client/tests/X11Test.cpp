// The client in windows of its own on a private X server: its dialogs laid out as their
// templates say, a search worked with win16ctl and with the mouse and keyboard, a box of the
// server (running without a window) answered on the display, and every dialog opened and
// closed without an X error.
#include "Desktop.h"

#include "XServer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ferret::testing;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::Picture;
using win16::testing::XServer;

namespace {

class FerretClientX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_x = std::make_unique<XServer>(m_desktop.prefix() / "x");
        if (!m_x->failure().empty())
            GTEST_SKIP() << "no X server for the x11 backend: " << m_x->failure();
    }

    void TearDown() override
    {
        m_client.reset();
        if (m_server) {
            m_server->kill(SIGTERM);
            m_server->wait(5s);
        }
        m_server.reset();
        m_x.reset();
    }

    // ferretsv without a window, searching drive C:.
    void StartServer()
    {
        m_server = m_desktop.start("ferretsv");
        ASSERT_TRUE(Desktop::eventually([&] { return m_desktop.dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }))
            << m_server->err();
        ASSERT_EQ(m_desktop.dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\*.*"}).exit_code, 0);
    }

    // ferretui in a window on the X server; the handle of its main window.
    long StartClient(std::map<std::string, std::string> env = {})
    {
        env["WIN16_UI"] = "x11";
        m_client = std::make_unique<Child>(program("ferretui"), std::vector<std::string>{}, env);
        auto main = m_desktop.wait_for("window", "Ferret Client");
        if (!main) {
            // What became of the client: ended (and how), or ended here.
            win16::testing::RunResult r = m_client->wait(2s);
            ADD_FAILURE() << "no window Ferret Client; the client " << (r.timed_out ? "still ran" : "had ended")
                          << ", exit code " << r.exit_code << ", signal " << r.signal << ": " << r.err;
        }
        return main ? main->num("hwnd") : 0;
    }

    Json Dump(long hwnd)
    {
        auto d = m_desktop.dump(hwnd);
        EXPECT_TRUE(d) << "no window " << hwnd;
        return d.value_or(Json{});
    }

    std::optional<Picture> Screenshot(long hwnd)
    {
        auto file = m_desktop.prefix() / ("shot-" + std::to_string(hwnd) + ".png");
        auto r = m_desktop.ctl({"screenshot", std::to_string(hwnd), file.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return win16::testing::read_png(file);
    }

    // The client's list items, once it has at least `n`.
    std::vector<std::string> ListItems(long main, size_t n)
    {
        std::vector<std::string> items;
        Desktop::eventually([&] {
            Json d = Dump(main);
            const Json* list = d.child_with_id(100);
            items = list ? list->items() : std::vector<std::string>{};
            return items.size() >= n;
        });
        return items;
    }

    // Ends the client as the window manager's close button does; its exit code.
    int CloseClient(long main)
    {
        // The caption carries the search's progress after the title: the window is found by
        // the caption it has now.
        std::optional<win16::testing::XWindow> xw;
        Desktop::eventually([&] {
            std::string title = main ? Dump(main).str("title") : std::string("Ferret Client");
            xw = m_x->wait_window(title.empty() ? "Ferret Client" : title, 300ms);
            return xw.has_value();
        }, 10s);
        EXPECT_TRUE(xw);
        if (xw)
            m_x->close(*xw);
        auto r = m_client->wait(15s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err.find("X error"), std::string::npos) << r.err;
        EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << ": " << r.err;
        return r.exit_code;
    }

    Desktop m_desktop;
    std::unique_ptr<XServer> m_x;
    std::unique_ptr<Child> m_server, m_client;
};

int MulDiv(int v, int mul, int div) { return (v * mul + div / 2) / div; }

TEST_F(FerretClientX11, ConfigureControlsSitWhereTheTemplatePutsThem)
{
    long main = StartClient();
    ASSERT_NE(main, 0);
    ASSERT_EQ(m_desktop.ctl({"command", std::to_string(main), "2"}).exit_code, 0);
    auto dlg = m_desktop.wait_for("dialog", "Configure Search");
    ASSERT_TRUE(dlg);
    long hdlg = dlg->num("hwnd");
    Json d = Dump(hdlg);
    const Json* units = d.get("base_units");
    ASSERT_TRUE(units && units->array.size() == 2) << "no base units in the dump";
    int bx = int(units->array[0].number), by = int(units->array[1].number);
    // A sans-serif face at 8 points on a 96 dpi screen: MS Sans Serif's 6 by 13, give or take.
    EXPECT_GE(bx, 5);
    EXPECT_LE(bx, 9);
    EXPECT_GE(by, 11);
    EXPECT_LE(by, 17);

    struct Row {
        long id;
        const char* text; // for the labels without an id
        int x, y, cx, cy;
    } const rows[] = {
        {201, nullptr, 4, 8, 164, 10},   {202, nullptr, 4, 26, 84, 10},   {203, nullptr, 4, 44, 74, 8},
        {204, nullptr, 4, 54, 32, 12},   {0, "Directory to Search", 4, 74, 74, 8},
        {205, nullptr, 4, 84, 100, 12},  {208, nullptr, 4, 100, 92, 10},  {0, "Xaction Timeout (Msecs)", 4, 120, 92, 8},
        {206, nullptr, 4, 130, 32, 12},  {0, "Server Node", 4, 150, 74, 8},
        {207, nullptr, 4, 160, 100, 12}, {1, nullptr, 14, 188, 32, 14},   {2, nullptr, 126, 188, 32, 14},
    };
    auto shot = Screenshot(hdlg);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, MulDiv(172, bx, 4));
    EXPECT_EQ(shot->height, MulDiv(210, by, 8));
    const uint32_t kBlack = 0x000000;
    for (const auto& row : rows) {
        const Json* c = row.text ? d.find_child([&](const Json& j) { return j.str("text") == row.text; })
                                 : d.child_with_id(row.id);
        ASSERT_TRUE(c) << (row.text ? row.text : std::to_string(row.id));
        const Json* rect = c->get("rect");
        ASSERT_TRUE(rect && rect->array.size() == 4);
        int l = int(rect->array[0].number), t = int(rect->array[1].number);
        int r = int(rect->array[2].number), b = int(rect->array[3].number);
        SCOPED_TRACE(c->str("class") + " " + std::to_string(row.id) + " " + c->str("text"));
        EXPECT_EQ(l, MulDiv(row.x, bx, 4));
        EXPECT_EQ(t, MulDiv(row.y, by, 8));
        EXPECT_EQ(r - l, MulDiv(row.cx, bx, 4));
        EXPECT_EQ(b - t, MulDiv(row.cy, by, 8));
        // In the picture: an edit field's black frame runs exactly along its rectangle, a push
        // button's along it but for the corners (the default one's twice as thick), a check
        // box's square starts at its left edge.
        int mid_y = (t + b) / 2, mid_x = (l + r) / 2;
        std::string cls = c->str("class");
        if (cls == "EDIT") {
            EXPECT_EQ(shot->at(l, mid_y), kBlack);
            EXPECT_EQ(shot->at(r - 1, mid_y), kBlack);
            EXPECT_EQ(shot->at(mid_x, t), kBlack);
            EXPECT_EQ(shot->at(mid_x, b - 1), kBlack);
            EXPECT_NE(shot->at(l - 1, mid_y), kBlack);
            EXPECT_NE(shot->at(l + 1, mid_y), kBlack);
        } else if (cls == "BUTTON" && (row.id == 1 || row.id == 2)) {
            EXPECT_EQ(shot->at(l, mid_y), kBlack);
            EXPECT_EQ(shot->at(r - 1, mid_y), kBlack);
            EXPECT_NE(shot->at(l, t), kBlack); // the corner left out
            EXPECT_NE(shot->at(l - 1, mid_y), kBlack);
            if (row.id == 1)
                EXPECT_EQ(shot->at(l + 1, mid_y), kBlack) << "the default button's heavy frame";
            else
                EXPECT_NE(shot->at(l + 1, mid_y), kBlack);
        } else if (cls == "BUTTON") {
            EXPECT_EQ(shot->at(l, mid_y), kBlack);
            EXPECT_NE(shot->at(l - 1, mid_y), kBlack);
        }
    }
    ASSERT_EQ(m_desktop.ctl({"click", std::to_string(hdlg), "Cancel"}).exit_code, 0);
    EXPECT_TRUE(m_desktop.wait_gone(hdlg));
    EXPECT_EQ(CloseClient(main), 0);
}

TEST_F(FerretClientX11, ASearchWorkedWithWin16ctl)
{
    m_desktop.write("NOTES.TXT", "the ferret hunts at night\r\n");
    m_desktop.write("OTHER.TXT", "nothing to see\r\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    long main = StartClient();
    ASSERT_NE(main, 0);
    std::string h = std::to_string(main);
    ASSERT_EQ(m_desktop.ctl({"command", h, "1"}).exit_code, 0);
    auto find = m_desktop.wait_for("dialog", "Find String");
    ASSERT_TRUE(find);
    ASSERT_TRUE(m_x->wait_window("Find String", 10s)) << "the Find dialog has no window of its own";
    std::string hf = std::to_string(find->num("hwnd"));
    ASSERT_EQ(m_desktop.ctl({"key", hf, "text:ferret"}).exit_code, 0);
    ASSERT_EQ(m_desktop.ctl({"click", hf, "Find Next"}).exit_code, 0);
    EXPECT_EQ(ListItems(main, 1), (std::vector<std::string>{"C:\\NOTES.TXT"}));
    // The caption tells how the search went, after the title: both files searched, done.
    EXPECT_TRUE(m_x->wait_window("Ferret Client - Done C:\\*.* 2/2", 15s)) << Dump(main).str("title");
    ASSERT_EQ(m_desktop.ctl({"select", h, "100", "0", "--double"}).exit_code, 0);
    auto browse = m_desktop.wait_for("dialog", "NOTES.TXT (27 bytes)");
    ASSERT_TRUE(browse);
    auto xb = m_x->wait_window("NOTES.TXT (27 bytes)", 10s);
    ASSERT_TRUE(xb);
    ASSERT_EQ(m_desktop.ctl({"click", std::to_string(browse->num("hwnd")), "OK"}).exit_code, 0);
    EXPECT_TRUE(m_x->window_gone(*xb, 10s));
    EXPECT_EQ(CloseClient(main), 0);
}

TEST_F(FerretClientX11, ASearchWorkedWithTheKeyboardAndTheMouse)
{
    m_desktop.write("NOTES.TXT", "the ferret hunts at night\r\n");
    m_desktop.write("OTHER.TXT", "nothing to see\r\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    long main = StartClient();
    ASSERT_NE(main, 0);
    auto xmain = m_x->wait_window("Ferret Client", 10s);
    ASSERT_TRUE(xmain);
    ASSERT_TRUE(m_x->wait_focus(*xmain, 10s)) << "the new window did not get the keyboard";

    m_x->key("ctrl+f");
    auto xfind = m_x->wait_window("Find String", 10s);
    ASSERT_TRUE(xfind) << "Ctrl+F opened no Find dialog";
    ASSERT_TRUE(m_x->wait_focus(*xfind, 10s)) << "the Find dialog did not get the keyboard";
    m_x->type("Ferret");
    m_x->key("Return");
    EXPECT_TRUE(m_x->window_gone(*xfind, 10s));
    ASSERT_EQ(ListItems(main, 1), (std::vector<std::string>{"C:\\NOTES.TXT"}));

    // A double click on the entry browses it.
    Json d = Dump(main);
    const Json* list = d.child_with_id(100);
    ASSERT_TRUE(list);
    const Json* origin = d.get("client_origin");
    ASSERT_TRUE(origin && origin->array.size() == 2);
    auto [wx, wy] = m_x->origin(*xmain);
    int by = int(d.get("base_units")->array[1].number);
    int x = wx + int(origin->array[0].number) + int(list->get("rect")->array[0].number) + 20;
    int y = wy + int(origin->array[1].number) + int(list->get("rect")->array[1].number) + by / 2;
    m_x->click(x, y, 2);
    auto xbrowse = m_x->wait_window("NOTES.TXT (27 bytes)", 10s);
    ASSERT_TRUE(xbrowse) << "a double click at " << x << "," << y << " browsed nothing: " << m_desktop.ctl({"list"}).out
                         << m_desktop.ctl({"dump", std::to_string(main)}).out;
    auto browse = m_desktop.wait_for("dialog", "NOTES.TXT (27 bytes)");
    ASSERT_TRUE(browse);
    // The main window takes no clicks while Browse is up; Browse's OK does.
    Json b = Dump(browse->num("hwnd"));
    EXPECT_NE(b.child_with_id(301)->str("text").find("ferret hunts"), std::string::npos);
    const Json* ok = b.child_with_id(1);
    ASSERT_TRUE(ok);
    auto [bx0, by0] = m_x->origin(*xbrowse);
    m_x->click(bx0 + int(ok->get("rect")->array[0].number) + 5, by0 + int(ok->get("rect")->array[1].number) + 5);
    EXPECT_TRUE(m_x->window_gone(*xbrowse, 10s)) << "OK did not close Browse";
    EXPECT_EQ(CloseClient(main), 0);
}

TEST_F(FerretClientX11, TheServersBoxIsAnsweredOnTheDisplay)
{
    m_desktop.write("A.TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    long main = StartClient();
    ASSERT_NE(main, 0);
    ASSERT_TRUE(m_x->wait_window("Ferret Client", 10s));
    Child holder(program("dos_share_holder"), {"C:\\A.TXT", "18"}); // OF_READWRITE | OF_SHARE_EXCLUSIVE
    ASSERT_TRUE(holder.wait_for_output("open", 10s)) << holder.out() << holder.err();

    std::string h = std::to_string(main);
    ASSERT_EQ(m_desktop.ctl({"command", h, "1"}).exit_code, 0);
    auto find = m_desktop.wait_for("dialog", "Find String");
    ASSERT_TRUE(find);
    std::string hf = std::to_string(find->num("hwnd"));
    m_desktop.ctl({"key", hf, "text:needle"});
    m_desktop.ctl({"click", hf, "Find Next"});

    // The server runs without a window; its box comes up on the client's display.
    auto box = m_desktop.wait_for("msgbox", "Ferret Server");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->str("text"), "Couldn't open 'C:\\A.TXT' (Sharing violation).");
    auto xbox = m_x->wait_window("Ferret Server", 10s);
    ASSERT_TRUE(xbox) << "the server's box is not on the display";
    ASSERT_TRUE(m_x->wait_focus(*xbox, 10s)) << "the box did not get the keyboard";
    auto shot = Screenshot(main); // the client's own window still draws meanwhile
    EXPECT_TRUE(shot);
    m_x->key("Return"); // OK, on the display
    EXPECT_TRUE(m_desktop.wait_gone(box->num("hwnd"))) << "the box was not answered";
    EXPECT_TRUE(m_x->window_gone(*xbox, 10s));
    holder.close_stdin();
    holder.wait(5s);
    EXPECT_EQ(CloseClient(main), 0);
}

TEST_F(FerretClientX11, EveryDialogOpensAndClosesWithoutAnXError)
{
    m_desktop.write("NOTES.TXT", "the ferret hunts at night\r\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    long main = StartClient();
    ASSERT_NE(main, 0);
    std::string h = std::to_string(main);
    auto open_close = [&](const std::string& command, const std::string& kind, const std::string& title,
                          const std::vector<std::string>& closing) {
        SCOPED_TRACE("command " + command + ": " + title);
        ASSERT_EQ(m_desktop.ctl({"command", h, command}).exit_code, 0);
        // A box of the DDE menu is captioned with its item; any title will do for them.
        auto w = m_desktop.wait_for([&](const Json& j) { return j.str("kind") == kind && (title.empty() || j.str("title") == title); });
        ASSERT_TRUE(w);
        ASSERT_TRUE(m_x->wait_window(w->str("title"), 10s));
        std::vector<std::string> args = closing;
        args.insert(args.begin() + 1, std::to_string(w->num("hwnd")));
        ASSERT_EQ(m_desktop.ctl(args).exit_code, 0);
        EXPECT_TRUE(m_desktop.wait_gone(w->num("hwnd")));
    };
    open_close("1", "dialog", "Find String", {"close"});
    open_close("2", "dialog", "Configure Search", {"click", "Cancel"});
    open_close("30", "dialog", "About This Program", {"click", "OK"});
    {
        // The About box shows the program's icon, in its colours.
        ASSERT_EQ(m_desktop.ctl({"command", h, "30"}).exit_code, 0);
        auto about = m_desktop.wait_for("dialog", "About This Program");
        ASSERT_TRUE(about);
        Json a = Dump(about->num("hwnd"));
        const Json* icon = a.find_child([](const Json& j) { return j.str("class") == "STATIC" && j.str("text").empty(); });
        ASSERT_TRUE(icon);
        auto shot = Screenshot(about->num("hwnd"));
        ASSERT_TRUE(shot);
        int colours = 0;
        const Json* r = icon->get("rect");
        for (int y = int(r->array[1].number); y < int(r->array[3].number) && y < shot->height; ++y)
            for (int x = int(r->array[0].number); x < int(r->array[2].number) && x < shot->width; ++x) {
                uint32_t p = shot->at(x, y);
                colours += (p != 0xFFFFFF && p != 0x000000) ? 1 : 0;
            }
        EXPECT_GT(colours, 20) << "no icon in the About box";
        ASSERT_EQ(m_desktop.ctl({"click", std::to_string(about->num("hwnd")), "OK"}).exit_code, 0);
        EXPECT_TRUE(m_desktop.wait_gone(about->num("hwnd")));
    }
    open_close("10", "msgbox", "Ferret Client", {"answer", "OK"}); // nothing to browse yet
    for (const char* dde : {"20", "21", "22", "23", "24", "25"})
        open_close(dde, "msgbox", "", {"answer", "OK"});
    ASSERT_EQ(m_desktop.ctl({"command", h, "1"}).exit_code, 0);
    auto find = m_desktop.wait_for("dialog", "Find String");
    ASSERT_TRUE(find);
    m_desktop.ctl({"key", std::to_string(find->num("hwnd")), "text:ferret", "enter"});
    ASSERT_EQ(ListItems(main, 1).size(), 1u);
    ASSERT_EQ(m_desktop.ctl({"select", h, "100", "0"}).exit_code, 0);
    open_close("10", "dialog", "NOTES.TXT (27 bytes)", {"click", "OK"});
    EXPECT_EQ(CloseClient(main), 0);
}

TEST_F(FerretClientX11, TheMenuAndTheDialogsWorkFromTheKeyboardAndTheMouse)
{
    long main = StartClient();
    ASSERT_NE(main, 0);
    auto xmain = m_x->wait_window("Ferret Client", 10s);
    ASSERT_TRUE(xmain);
    ASSERT_TRUE(m_x->wait_focus(*xmain, 10s));
    auto focused = [&](long hdlg) {
        Json d = Dump(hdlg);
        const Json* f = d.find_child([](const Json& j) { return j.flag("focus"); });
        return f ? f->num("id") : -1;
    };

    // F10 and the arrows reach Configure, the second item of Search.
    m_x->key("F10");
    m_x->key("Down");
    m_x->key("Down");
    m_x->key("Return");
    auto xconf = m_x->wait_window("Configure Search", 10s);
    ASSERT_TRUE(xconf) << "F10, Down, Down, Enter did not pick Configure";
    // A dialog stands over its owner for the window manager; the program's icon is the windows'.
    EXPECT_EQ(m_x->transient_for(*xconf), *xmain);
    EXPECT_EQ(m_x->icon_size(*xmain), (std::pair<int, int>{32, 32}));
    EXPECT_EQ(m_x->transient_for(*xmain), 0u);
    ASSERT_TRUE(m_x->wait_focus(*xconf, 10s));
    auto conf = m_desktop.wait_for("dialog", "Configure Search");
    ASSERT_TRUE(conf);
    long hconf = conf->num("hwnd");
    EXPECT_EQ(focused(hconf), 201);
    // Tab to the second check box, Space ticks it and the delay field comes alive.
    m_x->key("Tab");
    EXPECT_TRUE(Desktop::eventually([&] { return focused(hconf) == 202; }, 5s));
    m_x->key("space");
    EXPECT_TRUE(Desktop::eventually([&] {
        Json now = Dump(hconf);
        const Json* c = now.child_with_id(204);
        return c && c->flag("enabled");
    }, 5s));
    // Dragging over the directory selects it, and what is typed replaces it.
    Json d = Dump(hconf);
    const Json* dir = d.child_with_id(205);
    ASSERT_TRUE(dir);
    auto [cx, cy] = m_x->origin(*xconf);
    int l = int(dir->get("rect")->array[0].number), t = int(dir->get("rect")->array[1].number);
    int r = int(dir->get("rect")->array[2].number), b = int(dir->get("rect")->array[3].number);
    m_x->drag(cx + l + 3, cy + (t + b) / 2, cx + r - 3, cy + (t + b) / 2);
    EXPECT_TRUE(Desktop::eventually([&] {
        Json now = Dump(hconf);
        const Json* c = now.child_with_id(205);
        const Json* sel = c ? c->get("selection") : nullptr;
        return c && c->flag("focus") && sel && sel->array.size() == 2 && sel->array[0].number == 0 &&
               sel->array[1].number == double(c->str("text").size());
    }, 5s)) << m_desktop.ctl({"dump", std::to_string(hconf)}).out;
    m_x->type("D");
    auto dir_text = [&] {
        Json now = Dump(hconf);
        const Json* c = now.child_with_id(205);
        return c ? c->str("text") : std::string("(no field)");
    };
    EXPECT_TRUE(Desktop::eventually([&] { return dir_text() == "D"; }, 5s)) << dir_text();
    // Escape is Cancel.
    m_x->key("Escape");
    EXPECT_TRUE(m_x->window_gone(*xconf, 10s));

    // Alt and a menu's letter, then an item's letter: Search, Find; an Alt mnemonic in the
    // dialog; text in the code page.
    ASSERT_TRUE(m_x->wait_focus(*xmain, 10s));
    m_x->key("alt+s");
    m_x->key("f");
    auto xfind = m_x->wait_window("Find String", 10s);
    ASSERT_TRUE(xfind) << "Alt+S, F did not open Find";
    ASSERT_TRUE(m_x->wait_focus(*xfind, 10s));
    auto find = m_desktop.wait_for("dialog", "Find String");
    ASSERT_TRUE(find);
    long hfind = find->num("hwnd");
    m_x->key("Tab");
    m_x->key("alt+n"); // "Fi&nd What:" gives the focus to its field
    m_x->key("eacute");
    EXPECT_TRUE(Desktop::eventually([&] {
        Json now = Dump(hfind);
        const Json* edit = now.find_child([](const Json& j) { return j.str("class") == "EDIT"; });
        return edit && edit->flag("focus") && edit->str("text") == "\xC3\xA9";
    }, 5s)) << m_desktop.ctl({"dump", std::to_string(hfind)}).out;
    m_x->key("Escape");
    EXPECT_TRUE(m_x->window_gone(*xfind, 10s));

    // The mouse: Search on the menu bar, then its second item.
    ASSERT_TRUE(m_x->wait_focus(*xmain, 10s));
    Json m = Dump(main);
    int bx = int(m.get("base_units")->array[0].number), by = int(m.get("base_units")->array[1].number);
    int bar = int(m.get("client_origin")->array[1].number);
    auto [wx, wy] = m_x->origin(*xmain);
    m_x->click(wx + bx * 2, wy + bar / 2);
    std::this_thread::sleep_for(300ms);
    m_x->click(wx + bx * 4, wy + bar + 1 + (by + 4) * 3 / 2);
    xconf = m_x->wait_window("Configure Search", 10s);
    ASSERT_TRUE(xconf) << "clicking Search, then Configure..., opened nothing";
    // The modal dialog keeps its owner disabled: the owner's menu takes no clicks meanwhile.
    auto owner = m_desktop.wait_for("window", "Ferret Client");
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->flag("enabled"));
    m_x->click(wx + bx * 2, wy + bar / 2);
    std::this_thread::sleep_for(300ms);
    m_x->click(wx + bx * 4, wy + bar + 1 + (by + 4) / 2);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(m_desktop.wait_for("dialog", "Find String", 500ms)) << "the disabled owner's menu opened Find";
    // Its Cancel, clicked.
    conf = m_desktop.wait_for("dialog", "Configure Search");
    ASSERT_TRUE(conf);
    hconf = conf->num("hwnd");
    Json again = Dump(hconf);
    const Json* cancel = again.child_with_id(2);
    ASSERT_TRUE(cancel);
    std::tie(cx, cy) = m_x->origin(*xconf);
    m_x->click(cx + int(cancel->get("rect")->array[0].number) + 6, cy + int(cancel->get("rect")->array[1].number) + 6);
    EXPECT_TRUE(m_x->window_gone(*xconf, 10s));
    EXPECT_EQ(CloseClient(main), 0);
}

TEST_F(FerretClientX11, LosingTheDisplayEndsTheClientWithAClearLine)
{
    // A program whose display broke may not call Xlib again, so the fonts' memory is not
    // handed back as it is at a normal exit: leak checking has nothing to tell here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    long main = StartClient({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
    ASSERT_NE(main, 0);
    ASSERT_TRUE(m_x->wait_window("Ferret Client", 10s));
    m_x.reset(); // the X server ends under the client
    auto r = m_client->wait(15s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.err, "ferretui: the X display went away\n");
    EXPECT_TRUE(m_desktop.wait_gone(main));
}

} // namespace
