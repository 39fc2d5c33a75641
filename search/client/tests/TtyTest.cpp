// The client full screen in a terminal (tmux): its menu bar, the found-file list and its dialogs
// as a person sees and works them with the keyboard.
#include "Desktop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using ferret::testing::Desktop;
using win16::testing::program;
using win16::testing::run;

namespace {

class Tmux final {
public:
    // The server's socket lives in the test's own directory and goes with it.
    explicit Tmux(const std::filesystem::path& directory)
        : m_socket((directory / "tmux.sock").string())
    {
    }
    ~Tmux()
    {
        if (m_pane_pid > 0)
            ::kill(m_pane_pid, SIGTERM);
        tmux({"kill-server"});
        if (m_pane_pid > 0) {
            Desktop::eventually([&] { return ::kill(m_pane_pid, 0) != 0; }, 5s);
            ::kill(m_pane_pid, SIGKILL);
        }
    }

    win16::testing::RunResult tmux(std::vector<std::string> args) const
    {
        // A UTF-8 locale for tmux whatever the test's own is, so that the screen it gives back
        // holds what the client drew.
        args.insert(args.begin(), {"-S", m_socket, "-f", "/dev/null"});
        return run("/usr/bin/tmux", args, "", 10s, {{"LC_ALL", "C.UTF-8"}});
    }

    bool start(const std::string& command, int cols = 100, int rows = 32)
    {
        if (tmux({"new-session", "-d", "-s", "main", "-x", std::to_string(cols), "-y", std::to_string(rows), command})
                .exit_code != 0)
            return false;
        auto pid = tmux({"display-message", "-p", "-t", "main", "#{pane_pid}"});
        m_pane_pid = std::atoi(pid.out.c_str());
        return m_pane_pid > 0;
    }

    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "main"}).out; }

    bool shows(const std::string& text, std::chrono::milliseconds timeout = 15s) const
    {
        return Desktop::eventually([&] { return screen().find(text) != std::string::npos; }, timeout);
    }
    bool hides(const std::string& text, std::chrono::milliseconds timeout = 10s) const
    {
        return Desktop::eventually([&] { return screen().find(text) == std::string::npos; }, timeout);
    }

    void keys(const std::vector<std::string>& keys) const
    {
        std::vector<std::string> args = {"send-keys", "-t", "main"};
        args.insert(args.end(), keys.begin(), keys.end());
        tmux(args);
    }
    void text(const std::string& literal) const { tmux({"send-keys", "-t", "main", "-l", literal}); }

private:
    std::string m_socket;
    pid_t m_pane_pid = -1;
};

TEST(FerretClientTty, MenuBarListAndDialogsWorkFromTheKeyboard)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    Desktop desk;
    desk.write("NOTES.TXT", "some ferret notes");
    auto server = desk.start("ferretsv");
    ASSERT_TRUE(Desktop::eventually(
        [&] { return desk.dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }));
    ASSERT_EQ(desk.dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\*.*"}).exit_code, 0);

    Tmux tmux(desk.prefix());
    std::string command = "env LC_ALL=C.UTF-8 WIN16_UI=tty TERM=xterm-256color WIN16_PREFIX='" + desk.prefix().string() +
                          "' WIN16_DRIVES='C=" + desk.drive().string() + "' '" + program("ferretui").string() + "'";
    ASSERT_TRUE(tmux.start(command));

    ASSERT_TRUE(tmux.shows("Ferret Client")) << tmux.screen();
    std::string screen = tmux.screen();
    for (const char* title : {"Search", "Browse...", "DDE", "About..."})
        EXPECT_NE(screen.find(title), std::string::npos) << title << " missing from\n" << screen;

    // Configure with its accelerator, closed with Escape.
    tmux.keys({"C-c"});
    ASSERT_TRUE(tmux.shows("Configure Search")) << tmux.screen();
    screen = tmux.screen();
    // "Continuous Searches" and "Directory to Search" are wider than their templates' 84 and 74
    // units give them in character cells; the terminal shows them cut.
    for (const char* label : {"Generate Program Manager Screen Group", "Continuous Search", "Directory to",
                              "Xaction Timeout (Msecs)", "Server Node", "C:\\*.*", "2000", "[>OK<]"})
        EXPECT_NE(screen.find(label), std::string::npos) << label << " missing from\n" << screen;
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.hides("Configure Search")) << tmux.screen();

    // A search typed into the Find dialog fills the list.
    tmux.keys({"C-f"});
    ASSERT_TRUE(tmux.shows("Find String")) << tmux.screen();
    // Find Next is grayed while there is nothing to find: the status line does not offer it.
    EXPECT_TRUE(tmux.shows("Tab/Shift+Tab: move")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("Enter: Find Next"), std::string::npos) << tmux.screen();
    tmux.text("ferret");
    EXPECT_TRUE(tmux.shows("Enter: Find Next")) << tmux.screen();
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.shows("C:\\NOTES.TXT")) << tmux.screen();
    // The status line, the screen's last row, tells how the search went and counts what the
    // list holds.
    auto last_row = [&] {
        std::string screen = tmux.screen();
        while (!screen.empty() && screen.back() == '\n')
            screen.pop_back();
        return screen.substr(screen.rfind('\n') + 1);
    };
    EXPECT_TRUE(Desktop::eventually([&] { return last_row().ends_with(" Done C:\\*.* 1/1   1 name"); }))
        << tmux.screen();

    // Enter on the selected entry browses it; the dialog's OK closes it.
    tmux.keys({"Down"});
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.shows("NOTES.TXT (17 bytes)")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("some ferret notes")) << tmux.screen();
    tmux.keys({"Tab"});
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.hides("NOTES.TXT (17 bytes)")) << tmux.screen();

    // The menu bar opens with F10; the DDE menu lists its six queries.
    tmux.keys({"F10"});
    tmux.keys({"d"});
    EXPECT_TRUE(tmux.shows("SysItems...")) << tmux.screen();
    tmux.keys({"Escape"});
    tmux.keys({"Escape"});

    // About, and its OK.
    tmux.keys({"M-b"});
    EXPECT_TRUE(tmux.shows("Version 1.0")) << tmux.screen();
    tmux.keys({"Enter"});
    EXPECT_TRUE(tmux.hides("Version 1.0")) << tmux.screen();

    server->kill(SIGTERM);
    server->wait(10s);
}

// The Configure dialog is taller than a terminal of 24 rows: there it shows without its blank
// rows, so that every field and both buttons are on the screen; at 120 by 40 it is as designed.
TEST(FerretClientTty, ConfigureFitsTheTerminal)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    struct Size {
        int cols, rows;
    } const sizes[] = {{80, 24}, {120, 40}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
        Desktop desk;
        Tmux tmux(desk.prefix());
        std::string command = "env LC_ALL=C.UTF-8 WIN16_UI=tty TERM=xterm-256color WIN16_PREFIX='" +
                              desk.prefix().string() + "' WIN16_DRIVES='C=" + desk.drive().string() + "' '" +
                              program("ferretui").string() + "'";
        ASSERT_TRUE(tmux.start(command, size.cols, size.rows));
        ASSERT_TRUE(tmux.shows("Ferret Client")) << tmux.screen();
        tmux.keys({"C-c"});
        ASSERT_TRUE(tmux.shows("Configure Search")) << tmux.screen();
        ASSERT_TRUE(tmux.shows("[ Cancel ]")) << tmux.screen();
        std::string screen = tmux.screen();
        for (const char* text : {"Generate Program Manager Screen Group", "Search Delay (Secs)", "Directory to Search",
                                 "Include Subfolders", "Xaction Timeout (Msecs)", "Server Node", "[>OK<]", "\u255a"})
            EXPECT_NE(screen.find(text), std::string::npos) << text << " missing from\n" << screen;
        tmux.keys({"Escape"});
        EXPECT_TRUE(tmux.hides("Configure Search")) << tmux.screen();
    }
}

} // namespace
