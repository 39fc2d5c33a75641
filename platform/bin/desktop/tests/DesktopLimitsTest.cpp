// The desktop server at its limits, met by peers that speak the wire directly: connections that
// never say hello, more connections than descriptors, a peer that stops reading, and peers that
// leave frames half sent.
#include "win16/core/Prefix.h"
#include "win16/ddeml/Desktop.h"
#include "win16/ddeml/Wire.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <csignal>
#include <map>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using win16::ddeml::DeskMsg;
using win16::ddeml::Writer;
using win16::testing::Child;
using win16::testing::program;

namespace {

std::string hello(uint32_t flags) { return Writer(static_cast<uint8_t>(DeskMsg::Hello)).u32(1).u32(flags).take(); }

bool send_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads what is there without waiting; false once the server has closed the connection.
bool drain(int fd)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Writes `bytes` to `fd` while reading (and dropping) what the server sends back on it, as a
// program that keeps up with its desktop does; false once the server has closed it.
bool send_reading(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (!drain(fd))
            return false;
        if (n <= 0) {
            pollfd p {fd, POLLIN | POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
    return drain(fd);
}

// True when the server closes `fd` within `limit` (what it sent is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p {fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 50) > 0 && ((p.revents & (POLLRDHUP | POLLHUP)) || !drain(fd)))
            return true;
    }
    return false;
}

// Hears the server's welcome on a connection that said hello.
bool welcomed(int fd)
{
    pollfd p {fd, POLLIN, 0};
    char buf[64];
    return poll(&p, 1, 10000) > 0 && recv(fd, buf, sizeof buf, 0) >= 9 && buf[4] == static_cast<char>(DeskMsg::Welcome);
}

pid_t peer_pid(int fd)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
}

long proc_field(pid_t pid, const std::string& file, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

long rss_kb(pid_t pid) { return proc_field(pid, "status", "VmRSS:"); }

// The state of `pid` as /proc tells it: 'R' running or waiting for a processor, 'S' asleep...
char proc_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    size_t end = all.rfind(')');
    return end != std::string::npos && end + 2 < all.size() ? all[end + 2] : '?';
}

class DesktopLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The desktop server starts with a soft descriptor limit below its hard one.
        rlimit own {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
        rlimit lowered = own;
        lowered.rlim_cur = std::min<rlim_t>(own.rlim_max, 200);
        setrlimit(RLIMIT_NOFILE, &lowered);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed blocks aside for a while; the memory measured here is
        // what the server holds, so its own build gives them back at once.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
#endif
        m_keeper = win16::ddeml::connect_desktop();
#if defined(__SANITIZE_ADDRESS__)
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
        setrlimit(RLIMIT_NOFILE, &own);
        ASSERT_GE(m_keeper, 0);
        ASSERT_TRUE(send_all(m_keeper, hello(win16::ddeml::kHelloClientOnly)));
        ASSERT_TRUE(welcomed(m_keeper));
        m_desktop = peer_pid(m_keeper);
        ASSERT_GT(m_desktop, 0);
    }
    void TearDown() override
    {
        for (int fd : m_peers)
            close(fd);
        if (m_keeper >= 0)
            close(m_keeper);
    }
    int raw()
    {
        int fd = win16::ddeml::try_connect(win16::ddeml::desktop_socket_path());
        if (fd >= 0)
            m_peers.push_back(fd);
        return fd;
    }
    int greeted(uint32_t flags = 0)
    {
        int fd = raw();
        return fd >= 0 && send_all(fd, hello(flags)) && welcomed(fd) ? fd : -1;
    }

    win16::testing::TempPrefix m_prefix;
    int m_keeper = -1;
    pid_t m_desktop = -1;
    std::vector<int> m_peers;
};

TEST_F(DesktopLimits, AConnectionThatNeverSaysHelloIsClosed)
{
    std::string half = hello(0).substr(0, 6);
    for (const std::string& said : {std::string(), half}) {
        SCOPED_TRACE(said.size());
        int fd = raw();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, said));
        EXPECT_TRUE(closed_within(fd, 20s));
    }
    // A peer that did say hello stays, silent as it may be.
    ASSERT_TRUE(drain(m_keeper));
    pollfd p {m_keeper, POLLRDHUP, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(DesktopLimits, AtTheDescriptorLimitTheServerRestsAndStillServes)
{
    // It took every descriptor it may, whatever the soft limit of the program that started it.
    std::ifstream limits("/proc/" + std::to_string(m_desktop) + "/limits");
    std::string line;
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            EXPECT_EQ(soft, hard) << line;
        }

    auto server = std::make_unique<Child>(program("dde"), std::vector<std::string>{"serve", "Svc", "T", "A=a"});
    ASSERT_TRUE(server->wait_for_output("ready\n", 10s)) << server->err();
    // Few descriptors left, and more connections knocking than fit, none of them saying hello.
    rlimit few {48, 48};
    ASSERT_EQ(prlimit(m_desktop, RLIMIT_NOFILE, &few, nullptr), 0);
    for (int i = 0; i < 100; ++i)
        ASSERT_GE(raw(), 0) << i;
    // A server that spins is running, or waiting for a processor, whenever it is looked at,
    // however busy the machine is; one that rests is found asleep nearly every time.
    constexpr int kLooks = 200;
    int asleep = 0;
    for (int i = 0; i < kLooks; ++i) {
        asleep += proc_state(m_desktop) == 'S';
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(asleep, kLooks / 2) << "the desktop server spins";
    // The silent ones are shown the door and a real client gets through.
    auto r = win16::testing::run(program("dde"), {"request", "Svc", "T", "A"}, "", 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(DesktopLimits, APeerThatStopsReadingIsCutOffEarly)
{
    int stalled = greeted();
    int talker = greeted();
    ASSERT_GE(stalled, 0);
    ASSERT_GE(talker, 0);
    long start_kb = rss_kb(m_desktop);
    // Every registration of the talker is announced to the stalled peer too, in small frames.
    bool cut = false;
    long grown_kb = 0;
    uint32_t seq = 1;
    for (int round = 0; round < 4000 && !cut && grown_kb < 40 * 1024; ++round) {
        std::string batch;
        for (int i = 0; i < 500; ++i) {
            batch += Writer(static_cast<uint8_t>(DeskMsg::Register)).u32(seq++).str("N").take();
            batch += Writer(static_cast<uint8_t>(DeskMsg::Unregister)).u32(seq++).str("N").take();
        }
        ASSERT_TRUE(send_reading(talker, batch));
        pollfd p {stalled, POLLRDHUP, 0};
        cut = poll(&p, 1, 0) > 0;
        grown_kb = rss_kb(m_desktop) - start_kb;
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(grown_kb, 40 * 1024);
}

TEST_F(DesktopLimits, FramesLeftHalfSentAreBoundedAcrossPeers)
{
    long start_kb = rss_kb(m_desktop);
    // Each peer announces a frame just under the largest and sends all of it but the end.
    uint32_t size = win16::ddeml::kMaxFrame - 16;
    std::string part(4, '\0');
    std::memcpy(part.data(), &size, 4);
    part.push_back(static_cast<char>(DeskMsg::Hello));
    part.resize(size - 64 * 1024, 'x');
    int cut = 0;
    long peak_kb = 0;
    for (int i = 0; i < 30; ++i) {
        int fd = greeted();
        ASSERT_GE(fd, 0) << i;
        if (!send_all(fd, part))
            ++cut;
        std::this_thread::sleep_for(20ms);
        peak_kb = std::max(peak_kb, rss_kb(m_desktop) - start_kb);
    }
    EXPECT_GT(cut, 0);
    EXPECT_LT(peak_kb, 56 * 1024);
    // And the desktop still greets a newcomer.
    EXPECT_GE(greeted(), 0);
}

} // namespace

namespace {

// Waits for a `dde monitor` to say on standard error that it watches.
bool watching(Child& monitor)
{
    for (int i = 0; i < 300; ++i) {
        monitor.wait_for_output("\x01", 50ms);
        if (monitor.err().find("dde monitor: watching") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// A monitor that stops reading is cut off like any peer, while the desktop goes on: it says it
// was dropped for that, and not that the desktop has gone (which it says when that is so).
TEST_F(DesktopLimits, AMonitorThatStopsReadingIsDroppedAndSaysWhy)
{
    const std::map<std::string, std::string> headless {{"WIN16_UI", "headless"}};
    Child server(program("dde"), {"serve", "Svc", "T", "A=x"}, headless);
    ASSERT_TRUE(server.wait_for_output("ready", 20s)) << server.err();
    Child monitor(program("dde"), {"monitor"}, headless);
    ASSERT_TRUE(watching(monitor)) << monitor.err();
    monitor.kill(SIGSTOP);
    std::string requests;
    for (int i = 0; i < 20000; ++i)
        requests += "request A\n";
    auto busy = win16::testing::run(program("dde"), {"run", "Svc", "T"}, requests, 120s, headless);
    EXPECT_EQ(busy.exit_code, 0) << busy.err.substr(0, 500);
    monitor.kill(SIGCONT);
    auto dropped = monitor.wait(30s);
    EXPECT_EQ(dropped.exit_code, 1);
    EXPECT_NE(monitor.err().find("dde monitor: the desktop server dropped this monitor for not reading its events"),
              std::string::npos)
        << monitor.err();

    Child another(program("dde"), {"monitor"}, headless);
    ASSERT_TRUE(watching(another)) << another.err();
    ASSERT_EQ(kill(m_desktop, SIGKILL), 0);
    auto gone = another.wait(30s);
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(another.err().find("dde monitor: the desktop server has gone"), std::string::npos) << another.err();
    server.kill(SIGTERM);
    server.wait(20s);
}

namespace {

// The desktop's links go through an ssh of the test's own that starts the link and then answers
// nothing, as an ssh that is stopped.
class DesktopStalledLink : public DesktopLimits {
protected:
    void SetUp() override
    {
        std::ofstream(m_ssh) << "#!/bin/sh\ntrap '' TERM\nprintf '\\005\\000\\000\\000\\001\\001\\000\\000\\000'\n"
                                "exec sleep 60\n";
        ASSERT_EQ(chmod(m_ssh.c_str(), 0700), 0);
        setenv("WIN16_SSH", m_ssh.c_str(), 1);
        DesktopLimits::SetUp();
        unsetenv("WIN16_SSH");
    }
    std::filesystem::path m_ssh = m_prefix.path() / "stalled-ssh";
};

// The frames on `fd` until one of `kind` comes, or the time runs out.
bool frame_of_kind(int fd, DeskMsg kind, std::chrono::milliseconds limit)
{
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, static_cast<size_t>(n));
        while (in.size() >= 5) {
            uint32_t size;
            std::memcpy(&size, in.data(), 4);
            if (in.size() < 4 + size)
                break;
            if (static_cast<DeskMsg>(in[4]) == kind)
                return true;
            in.erase(0, 4 + size);
        }
    }
    return false;
}

} // namespace

TEST_F(DesktopStalledLink, AConnectOverItIsAnsweredWithinTheClientsWaitAndNamesTheLink)
{
    int client = greeted(win16::ddeml::kHelloClientOnly);
    ASSERT_GE(client, 0);
    const char ctx[16] = {};
    ASSERT_TRUE(send_all(client, Writer(static_cast<uint8_t>(DeskMsg::Connect))
                                     .u32(7)
                                     .u8(0)
                                     .str("\\\\STALLED\\Svc")
                                     .str("Topic")
                                     .u8(0)
                                     .raw(ctx, sizeof ctx)
                                     .u32(0)
                                     .u8(0)
                                     .u32(1500)
                                     .take()));
    // Well within the link's own time-out for an open, which a client that says nothing gets.
    EXPECT_TRUE(frame_of_kind(client, DeskMsg::ConnectDone, 10s)) << "no answer within the client's wait";
    std::ifstream log(win16::Prefix::runtime_dir_for(m_prefix.path()) / "ssh-STALLED.log");
    std::stringstream said;
    said << log.rdbuf();
    EXPECT_NE(said.str().find("win16desk: the link to STALLED (ssh, pid "), std::string::npos) << said.str();
    EXPECT_NE(said.str().find("has not answered within 1350 ms"), std::string::npos) << said.str();
}
