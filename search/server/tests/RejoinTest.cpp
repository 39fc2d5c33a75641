// A server whose desktop server was killed: while its "system failure" box waits for an answer,
// it has already joined the next desktop server with its service name, as every program does.
#include "ServerProcess.h"

#include "win16/ddeml/Desktop.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace ferret_test {
namespace {

TEST_F(ServerProcess, TheServerIsFoundOnTheNextDesktopServerWhileItsBoxIsUp)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    pid_t desk = win16::ddeml::desktop_server_pid();
    ASSERT_GT(desk, 0);
    ASSERT_EQ(kill(desk, SIGKILL), 0);
    RunResult box = Ctl({"wait", "--timeout", "15", "msgbox", "Ferret Server"});
    ASSERT_EQ(box.exit_code, 0) << box.err;
    std::string hBox = box.out.substr(0, box.out.find_first_of("\r\n"));

    // The box is still up, unanswered, and a client finds the server by its name again.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    RunResult status = Dde({"request", "Ferret Server", "System", "Status"}, "", 5s);
    while (status.exit_code != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        status = Dde({"request", "Ferret Server", "System", "Status"}, "", 5s);
    }
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "Ready");
    EXPECT_NE(Ctl({"list"}).out.find("A system failure occurred within the DDEML."), std::string::npos);

    // Answered, the box ends the server as it always did.
    EXPECT_EQ(Ctl({"answer", hBox, "OK"}).exit_code, 0);
    RunResult end = m_server->wait(15s);
    m_server.reset();
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

} // namespace
} // namespace ferret_test
