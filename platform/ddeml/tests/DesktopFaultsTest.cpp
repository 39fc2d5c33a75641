// What one program, or the desktop server's own end, can do to the others: names at the limits,
// announcements a program cannot read, and a desktop server that dies under running programs.
#include "Support.h"

#include "win16/ddeml/Desktop.h"
#include "win16/ddeml/Wire.h"

#include <atomic>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ddetest;
using win16::ddeml::DeskMsg;
using win16::ddeml::Writer;

namespace {

class DesktopFaults : public ::testing::Test {
protected:
    win16::testing::TempPrefix prefix;
};

// Everything a watching instance hears about names, and whether the system failed under it.
struct Watcher {
    Local inst{APPCMD_CLIENTONLY};
    std::vector<std::pair<std::string, std::string>> registered; // name, instance name
    int errors = 0;
    Watcher()
    {
        inst.handler = [this](UINT type, UINT, HCONV, HSZ h1, HSZ h2, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
            if (type == XTYP_REGISTER)
                registered.emplace_back(inst.text(h1), inst.text(h2));
            if (type == XTYP_ERROR)
                ++errors;
            return 0;
        };
    }
    bool heard(const std::string& name) const
    {
        for (auto& [n, specific] : registered)
            if (n == name)
                return true;
        return false;
    }
};

TEST_F(DesktopFaults, ServiceNamesAtTheLimitNeverCutOffTheOtherPrograms)
{
    Watcher watcher;
    Local server(APPCMD_FILTERINITS);
    struct Row {
        size_t length;
        bool accepted;
    };
    // The instance's name adds up to ten characters: a service name leaves room for them.
    for (Row row : {Row{win16::ddeml::kMaxServiceName, true}, Row{win16::ddeml::kMaxServiceName + 1, false},
                    Row{250, false}, Row{255, false}}) {
        SCOPED_TRACE(row.length);
        std::string name(row.length, 'N');
        name[0] = static_cast<char>('A' + row.length % 26);
        HSZ hsz = server.hsz(name);
        ASSERT_NE(hsz, 0u);
        EXPECT_EQ(DdeNameService(server.id(), hsz, 0, DNS_REGISTER) != 0, row.accepted);
        if (!row.accepted) {
            EXPECT_EQ(DdeGetLastError(server.id()), (UINT)DMLERR_INVALIDPARAMETER);
        }
        // A short name registered after it is heard: the watcher's desktop channel still works.
        std::string probe = "Probe" + std::to_string(row.length);
        ASSERT_TRUE(DdeNameService(server.id(), server.hsz(probe), 0, DNS_REGISTER));
        ASSERT_TRUE(pump_until([&] { return watcher.heard(probe); }));
        EXPECT_EQ(watcher.heard(name), row.accepted);
    }
    for (auto& [name, specific] : watcher.registered) {
        EXPECT_EQ(specific.rfind(name + "(", 0), 0u) << specific;
        EXPECT_LE(specific.size(), win16::ddeml::kMaxName);
    }
    EXPECT_EQ(watcher.errors, 0);
}

// A stand-in for the desktop server on the prefix's socket, in a thread of its own: it welcomes
// the first program; when the program asks for a connection, it sends the given frames and then
// the end of the connection request; then it waits for the program to leave.
class ScriptedDesktop {
public:
    explicit ScriptedDesktop(std::vector<std::string> frames)
    {
        std::filesystem::path path = win16::ddeml::desktop_socket_path();
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(m_listen, 4), 0);
        m_thread = std::thread([this, frames = std::move(frames)] {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            char in[512];
            [[maybe_unused]] ssize_t got = read(fd, in, sizeof in);
            std::string welcome = Writer(static_cast<uint8_t>(DeskMsg::Welcome)).u32(7).take();
            [[maybe_unused]] ssize_t sent = send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL);
            // The connection request: length, kind, u32 req, ...
            got = read(fd, in, sizeof in);
            uint32_t req = 0;
            if (got >= 9)
                std::memcpy(&req, in + 5, 4);
            std::string out;
            for (const auto& frame : frames)
                out += frame;
            out += Writer(static_cast<uint8_t>(DeskMsg::ConnectDone)).u32(req).take();
            sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            while (!m_stop) {
                pollfd p {fd, POLLIN, 0};
                char buf[256];
                if (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof buf) <= 0)
                    break;
            }
            close(fd);
        });
    }
    ~ScriptedDesktop()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
        unlink(win16::ddeml::desktop_socket_path().c_str());
    }

private:
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string announcement(const std::string& name, const std::string& specific)
{
    return Writer(static_cast<uint8_t>(DeskMsg::Registered)).str(name).str(specific).take();
}

TEST_F(DesktopFaults, AnAnnouncementTooLongToReadIsDroppedAlone)
{
    std::string too_long(300, 'L');
    std::string truncated = Writer(static_cast<uint8_t>(DeskMsg::Registered)).str("Cut").take();
    std::string trailing = Writer(static_cast<uint8_t>(DeskMsg::Registered)).str("X").str("X(1)").u8(0).take();
    ScriptedDesktop desktop({announcement(std::string(250, 'S'), std::string(250, 'S') + "(0001)"),
                             announcement(too_long, too_long + "(0002)"), truncated, trailing,
                             announcement("Good", "Good(0003)")});
    Watcher watcher;
    HSZ nobody = watcher.inst.hsz("Nobody");
    EXPECT_EQ(DdeConnect(watcher.inst.id(), nobody, nobody, nullptr), (HCONV)0);
    ASSERT_TRUE(pump_until([&] { return watcher.heard("Good"); }));
    EXPECT_EQ(watcher.registered.size(), 1u);
    EXPECT_EQ(watcher.errors, 0);
}

// Found by fuzzing DDEML's reading of its desktop channel: a malformed welcome after the first
// closed the channel and left the instance for good, never joining a desktop again.
TEST_F(DesktopFaults, ALaterWelcomeLeavesTheInstanceWhereItIs)
{
    std::string malformed = Writer(static_cast<uint8_t>(DeskMsg::Welcome)).u8(1).take();
    std::string another = Writer(static_cast<uint8_t>(DeskMsg::Welcome)).u32(9).take();
    ScriptedDesktop desktop({malformed, another, announcement("Good", "Good(0003)")});
    Watcher watcher;
    HSZ nobody = watcher.inst.hsz("Nobody");
    EXPECT_EQ(DdeConnect(watcher.inst.id(), nobody, nobody, nullptr), (HCONV)0);
    ASSERT_TRUE(pump_until([&] { return watcher.heard("Good"); }));
    EXPECT_EQ(watcher.errors, 0);
}

} // namespace

namespace {

TEST_F(DesktopFaults, ScriptWaitEndsWhenTheServerGoes)
{
    auto server = serve({"Svc", "T", "A=a"});
    Child client(win16::testing::program("dde"), {"run", "Svc", "T"});
    client.write_stdin("advstart A\nwait 5 600\nrequest A\n");
    client.close_stdin();
    ASSERT_TRUE(client.wait_for_output("TRUE\n", 10s)) << client.out() << client.err();
    server->kill(SIGKILL);
    // Far sooner than the script's ten minutes; the test's own bound only keeps it from hanging.
    RunResult r = client.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find("DMLERR")), "TRUE\n0\n") << r.out;
    EXPECT_NE(r.err.find("the server ended the conversation"), std::string::npos) << r.err;
}

} // namespace

namespace {

TEST_F(DesktopFaults, ProgramsRejoinARestartedDesktopWithTheirNames)
{
    Watcher watcher;
    Child progman(win16::testing::program("progman"), {});
    ASSERT_TRUE(pump_until([&] { return watcher.heard("PROGMAN"); }, 20s)) << progman.err();
    ASSERT_EQ(dde({"request", "PROGMAN", "PROGMAN", "Groups"}).exit_code, 0);

    pid_t old_desktop = win16::ddeml::desktop_server_pid();
    ASSERT_GT(old_desktop, 0);
    watcher.registered.clear();
    ASSERT_EQ(kill(old_desktop, SIGKILL), 0);
    // The watcher and progman both find the next desktop server; the watcher hears progman's
    // name there, and so does every client after it.
    ASSERT_TRUE(pump_until([&] { return watcher.heard("PROGMAN"); }, 20s)) << progman.err();
    pid_t new_desktop = win16::ddeml::desktop_server_pid();
    EXPECT_GT(new_desktop, 0);
    EXPECT_NE(new_desktop, old_desktop);
    RunResult groups = dde({"request", "PROGMAN", "PROGMAN", "Groups"});
    EXPECT_EQ(groups.exit_code, 0) << groups.err;
    // The system failure was told once; the watcher's own channel works again.
    EXPECT_EQ(watcher.errors, 1);
    HSZ service = watcher.inst.hsz("PROGMAN");
    HCONV conv = DdeConnect(watcher.inst.id(), service, service, nullptr);
    EXPECT_NE(conv, (HCONV)0);
    if (conv)
        DdeDisconnect(conv);
}

TEST_F(DesktopFaults, AServerRejoinsWithItsNamesWhileItsErrorBoxIsStillUp)
{
    // A program that answers XTYP_ERROR with a box (a modal loop that pumps until someone
    // answers it) still finds the next desktop server and registers its names there meanwhile.
    Watcher watcher;
    bool rejoined_inside = false, in_box = false;
    Local server(APPCMD_FILTERINITS);
    server.handler = [&](UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
        if (type == XTYP_CONNECT)
            return TRUE;
        if (type == XTYP_ERROR && !in_box) {
            in_box = true;
            rejoined_inside = pump_until([&] { return watcher.heard("Boxed"); }, 20s);
            in_box = false;
        }
        return 0;
    };
    ASSERT_NE(DdeNameService(server.id(), server.hsz("Boxed"), 0, DNS_REGISTER), (HDDEDATA)0);
    ASSERT_TRUE(pump_until([&] { return watcher.heard("Boxed"); }, 20s));
    pid_t old_desktop = win16::ddeml::desktop_server_pid();
    ASSERT_GT(old_desktop, 0);
    watcher.registered.clear();
    ASSERT_EQ(kill(old_desktop, SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] { return watcher.heard("Boxed") && !in_box; }, 30s));
    EXPECT_TRUE(rejoined_inside);
    // Reached there: connected, and the request it has no answer for is refused.
    Child client(win16::testing::program("dde"), {"request", "Boxed", "Any", "Item"});
    ASSERT_TRUE(pump_until([&] { return has_ended(client.pid()); }, 20s));
    RunResult r = client.wait(1s);
    EXPECT_NE(r.err.find("DMLERR_NOTPROCESSED"), std::string::npos) << r.err;
}

// `dde serve` stands on its desktop: when that dies it stops, says why and ends with a failure,
// so that a script sees it is no longer serving.
TEST_F(DesktopFaults, DdeServeSaysWhyItStopsWhenItsDesktopDies)
{
    Child server(win16::testing::program("dde"), {"serve", "Served", "Topic", "Item=x"});
    ASSERT_TRUE(server.wait_for_output("ready\n", 20s)) << server.err();
    pid_t old_desktop = win16::ddeml::desktop_server_pid();
    ASSERT_GT(old_desktop, 0);
    ASSERT_EQ(kill(old_desktop, SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] { return has_ended(server.pid()); }, 20s)) << server.err();
    RunResult r = server.wait(1s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("stopped serving 'Served': DDEML reported DMLERR_SYS_ERROR"), std::string::npos) << r.err;
}

// Monitor events are best effort: while the desktop server reads nothing (stopped here), a busy
// program drops them and counts them; it never loses its own place on the desktop for them.
TEST_F(DesktopFaults, AMonitoredProgramDropsItsEventsNotItsDesktopWhileTheDesktopServerIsStopped)
{
    Child monitor(win16::testing::program("dde"), {"monitor", "--type", "XTYP_REGISTER"});
    ASSERT_TRUE(pump_until(
        [&] { return !monitor.wait_for_output("\x01", 10ms) && monitor.err().find("watching") != std::string::npos; },
        20s))
        << monitor.err();
    int errors = 0;
    std::string name = "C:\\" + std::string(200, 'N') + ".TXT";
    Local server(APPCMD_FILTERINITS);
    HSZ topic = server.hsz("Topic"), item = server.hsz("Item");
    server.handler = [&](UINT type, UINT fmt, HCONV, HSZ, HSZ h2, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
        switch (type) {
        case XTYP_CONNECT:
        case XTYP_ADVSTART:
            return TRUE;
        case XTYP_ADVREQ:
        case XTYP_REQUEST:
            return DdeCreateDataHandle(server.id(), (LPVOID)name.c_str(), (DWORD)name.size() + 1, 0, h2, fmt, 0);
        case XTYP_ERROR:
            ++errors;
            return 0;
        default:
            return 0;
        }
    };
    ASSERT_NE(DdeNameService(server.id(), server.hsz("Busy"), 0, DNS_REGISTER), (HDDEDATA)0);
    // The monitor has seen the registration: every program of the desktop now reports to it.
    ASSERT_TRUE(monitor.wait_for_output("XTYP_REGISTER", 20s)) << monitor.out() << monitor.err();
    Local client(APPCMD_CLIENTONLY);
    client.handler = [&](UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
        errors += type == XTYP_ERROR;
        return type == XTYP_ADVDATA ? (HDDEDATA)DDE_FACK : 0;
    };
    HCONV conv = DdeConnect(client.id(), client.hsz("Busy"), client.hsz("Topic"), nullptr);
    ASSERT_NE(conv, (HCONV)0);
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, client.hsz("Item"), CF_TEXT, XTYP_ADVSTART, 5000, nullptr),
              (HDDEDATA)0);

    pid_t desktop = win16::ddeml::desktop_server_pid();
    ASSERT_GT(desktop, 0);
    ASSERT_EQ(kill(desktop, SIGSTOP), 0);
    // Far more events than a channel may hold: each post makes a callback event in each
    // program, of some 350 bytes, 64 MB past 200,000 posts.
    for (int step = 0; step < 6000 && errors == 0; ++step) {
        for (int i = 0; i < 64; ++i)
            DdePostAdvise(server.id(), topic, item);
        win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
    }
    for (int i = 0; i < 20; ++i)
        win16::EventLoop::current().pump(win16::EventLoop::Mode::WaitForEvents, 10ms);
    EXPECT_EQ(errors, 0); // neither program's desktop channel was given up
    ASSERT_EQ(kill(desktop, SIGCONT), 0);

    // The next event that gets through tells the monitor how many were lost.
    DdePostAdvise(server.id(), topic, item);
    ASSERT_TRUE(pump_until([&] { return monitor.wait_for_output("events lost", 10ms); }, 20s)) << monitor.out();
    // And the server is still found by its name.
    Child asker(win16::testing::program("dde"), {"request", "Busy", "Topic", "Item"});
    ASSERT_TRUE(pump_until([&] { return has_ended(asker.pid()); }, 20s));
    EXPECT_EQ(asker.wait(1s).out, name);
    EXPECT_EQ(errors, 0);
    DdeDisconnect(conv);
    monitor.kill(SIGTERM);
    monitor.wait(10s);
}

} // namespace
