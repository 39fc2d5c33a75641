// End-to-end runs of ferretsv's life as a program: the loss of the desktop server, a second
// server started beside the first, and search steps held off while a modal box runs.
#include "ServerProcess.h"

#include "win16/ddeml/Desktop.h"
#include "win16/testing/Json.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace ferret_test {
namespace {

using Strings = std::vector<std::string>;
using win16::testing::Json;

// The top-level windows of the desktop as win16ctl lists them.
std::vector<Json> ListWindows()
{
    RunResult r = win16::testing::run(program("win16ctl"), {"list"}, "", 15s);
    std::vector<Json> windows;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        if (end == std::string::npos)
            end = r.out.size();
        if (auto j = Json::parse(r.out.substr(pos, end - pos)))
            windows.push_back(*j);
        pos = end + 1;
    }
    return windows;
}

std::vector<Json> ServerWindows()
{
    std::vector<Json> servers;
    for (auto& w : ListWindows())
        if (w.str("kind") == "window" && w.str("class") == "FerretServerClass")
            servers.push_back(w);
    return servers;
}

size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

TEST_F(ServerProcess, LosingTheDesktopIsASystemFailureThatEndsTheServer)
{
    for (int i = 0; i < 20; ++i)
        write("D/F" + std::to_string(i) + ".TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // A client with a search under way when the system goes.
    Child client(program("dde"), {"run", "Ferret Server", "Search"});
    client.write_stdin("poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\nwait 1 20\n");
    ASSERT_TRUE(client.wait_for_output("advdata", 20s)) << client.out() << client.err();

    pid_t desk = win16::ddeml::desktop_server_pid();
    ASSERT_GT(desk, 0);
    ASSERT_EQ(kill(desk, SIGKILL), 0);

    RunResult box = Ctl({"wait", "--timeout", "15", "msgbox", "Ferret Server"});
    ASSERT_EQ(box.exit_code, 0) << box.err;
    std::string hBox = box.out.substr(0, box.out.find_first_of("\r\n"));
    std::string listed = Ctl({"list"}).out;
    EXPECT_NE(listed.find("A system failure occurred within the DDEML."), std::string::npos) << listed;
    EXPECT_EQ(Count(listed, "\"kind\":\"msgbox\""), 1u) << listed;
    // The box holds the server until it is answered.
    EXPECT_EQ(ServerWindows().size(), 1u);

    EXPECT_EQ(Ctl({"answer", hBox, "OK"}).exit_code, 0);
    RunResult end = m_server->wait(15s);
    m_server.reset();
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0) << end.err;
    EXPECT_TRUE(ServerWindows().empty());
    client.close_stdin();
    client.wait(10s);
}

TEST_F(ServerProcess, ASecondServerRunsBesideTheFirstWithItsOwnRegistration)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Child second(program("ferretsv"), {});
    std::vector<Json> servers;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((servers = ServerWindows()).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(servers.size(), 2u);
    std::string hSecond;
    for (auto& w : servers) {
        EXPECT_TRUE(w.flag("visible")) << w.str("hwnd");
        EXPECT_EQ(w.str("title"), "Ferret Server");
        if (w.num("pid") == second.pid())
            hSecond = std::to_string(w.num("hwnd"));
        else
            EXPECT_EQ(w.num("pid"), m_server->pid());
    }
    ASSERT_FALSE(hSecond.empty());
    ASSERT_NE(hSecond, m_hwnd);

    // Both answer a wildcard connection.
    deadline = std::chrono::steady_clock::now() + 20s;
    RunResult all;
    while (Count((all = Dde({"wildconnect", "", "System"})).out, "Ferret Server\tSystem\n") < 2
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(all.out, "Ferret Server\tSystem\nFerret Server\tSystem\n") << all.err;

    // The first one going leaves the second's service.
    EXPECT_EQ(StopServer(), 0);
    EXPECT_EQ(Dde({"wildconnect", "", "System"}).out, "Ferret Server\tSystem\n");
    EXPECT_EQ(Request("System", "Status"), std::string("Ready", 6));
    EXPECT_EQ(ServerWindows().size(), 1u);

    Ctl({"close", hSecond});
    RunResult end = second.wait(15s);
    EXPECT_EQ(end.exit_code, 0) << end.err;
    RunResult gone = Dde({"request", "Ferret Server", "System", "Status"});
    EXPECT_NE(gone.err.find("DMLERR_NO_CONV_ESTABLISHED"), std::string::npos) << gone.err;
}

// Search steps run from the program's own loop only: while the About box runs its modal loop
// the server answers its clients but searches nothing; the search goes on once the box is gone.
TEST_F(ServerProcess, NoSearchStepRunsWhileTheAboutBoxIsOpen)
{
    for (int i = 0; i < 10; ++i)
        write("D/F" + std::to_string(i) + ".TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(Ctl({"command", m_hwnd, "20"}).exit_code, 0);
    RunResult dlg = Ctl({"wait", "--timeout", "10", "dialog", "About This Program"});
    ASSERT_EQ(dlg.exit_code, 0) << dlg.err;
    std::string hDlg = dlg.out.substr(0, dlg.out.find_first_of("\r\n"));

    Child client(program("dde"), {"run", "Ferret Server", "Search"});
    // Long enough for several idle steps; the wait prints the number of names it saw.
    client.write_stdin("poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\nwait 1 3\n");
    EXPECT_TRUE(client.wait_for_output("DDE_FACK\nTRUE\nDDE_FACK\n0\n", 30s)) << client.out() << client.err();
    EXPECT_TRUE(AdviseData(client.out()).empty()) << client.out();

    ASSERT_EQ(Ctl({"click", hDlg, "1"}).exit_code, 0);
    client.write_stdin("wait 3 30\n");
    client.close_stdin();
    client.wait(40s);
    Strings names = AdviseData(client.out());
    ASSERT_EQ(names.size(), 3u) << client.out();
    for (auto& name : names)
        EXPECT_EQ(name.rfind("C:\\D\\F", 0), 0u) << name;
    EXPECT_EQ(StopServer(), 0);
}

} // namespace
} // namespace ferret_test
