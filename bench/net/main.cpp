// bench_net: what a conversation with another machine's desktop costs, in one run, against ssh
// itself over the same sshd (a private one on 127.0.0.1 that this program starts, with keys of
// its own). Two prefixes stand for the two machines: A here, B as node LOOPHOST.
//
//   1. A REQUEST round trip of a 32-byte item from `dde serve` on B, across the link, against a
//      32-byte echo round trip through `ssh ... cat` (the same sshd, the same keys), and against
//      the same REQUEST on B's own desktop.
//      The same REQUEST with this process speaking the relay's link over its own ssh, as the
//      bound of what a link in the client's process could reach (no desktop on this side).
//   2. Advise throughput: data per second from a server on B (this process) to one `dde advise`
//      client on A across the link, and to one on B itself.
//
// Options: --iterations N (round trips, default 2000), --advises N (default 2000), --only PART,...
// (of echo, link, direct, node and advise: those measures alone, for a profile of one path under strace or
// perf; round_trip_breakdown.sh counts the system calls of each process on the path that way).
#include "win16/core/EventLoop.h"
#include "win16/core/Prefix.h"
#include "win16/ddeml/Wire.h"
#include "LinkWire.h"
#include "NodeSettings.h"
#include "win16/testing/SshServer.h"
#include "win16/testing/TempPrefix.h"

#include <windows.h>
#include <ddeml.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using win16::EventLoop;
using win16::testing::program;

namespace {

const std::string kItem32(31, 'x'); // 31 characters and the zero: 32 bytes
const std::string kName = "C:\\DOCS\\REPORTS\\1994\\QUARTER3.TXT";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Starts `args` with its standard input and output on pipes, in prefix `prefix`.
pid_t spawn(const std::vector<std::string>& args, const fs::path& prefix, int* to = nullptr, int* from = nullptr)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("WIN16_PREFIX", prefix.c_str(), 1);
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (!from) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
        }
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (to)
        *to = in[1];
    else
        close(in[1]);
    if (from)
        *from = out[0];
    else
        close(out[0]);
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool read_exactly(int fd, char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// ---- 1a. echo through ssh ----------------------------------------------------------------------

// One `ssh ... cat` session, kept open so that its round trips can be taken in blocks between the
// DDE ones.
class SshEcho {
public:
    SshEcho(const win16::testing::SshServer& sshd, const fs::path& prefix)
    {
        std::vector<std::string> args {"ssh", "-T"};
        for (const auto& word : sshd.client_options())
            args.push_back(word);
        args.insert(args.end(), {"-o", "BatchMode=yes", "--", sshd.destination(), "cat"});
        m_pid = spawn(args, prefix, &m_to, &m_from);
        // The first echo waits for the session to be set up; it is not counted.
        m_ok = m_pid > 0 && round();
    }
    ~SshEcho()
    {
        close(m_to);
        close(m_from);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool ok() const { return m_ok; }
    bool round()
    {
        return write(m_to, m_buf, 32) == 32 && read_exactly(m_from, m_buf, 32);
    }

private:
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    char m_buf[32] = {};
    bool m_ok = false;
};

// ---- 1b. DDE request ---------------------------------------------------------------------------

HDDEDATA CALLBACK quiet_callback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) { return 0; }

// A client-only instance in `prefix` with one conversation with `service`.
class DdeRequester {
public:
    DdeRequester(const fs::path& prefix, const char* service)
    {
        setenv("WIN16_PREFIX", prefix.c_str(), 1);
        DdeInitialize(&m_inst, quiet_callback, APPCMD_CLIENTONLY, 0);
        HSZ svc = DdeCreateStringHandle(m_inst, service, CP_WINANSI);
        HSZ topic = DdeCreateStringHandle(m_inst, "Topic", CP_WINANSI);
        m_item = DdeCreateStringHandle(m_inst, "Item", CP_WINANSI);
        for (int i = 0; i < 100 && !m_conv; ++i) {
            m_conv = DdeConnect(m_inst, svc, topic, nullptr);
            if (!m_conv)
                usleep(50000);
        }
        m_ok = m_conv && round();
    }
    ~DdeRequester()
    {
        if (m_conv)
            DdeDisconnect(m_conv);
        DdeUninitialize(m_inst);
    }
    bool ok() const { return m_ok; }
    bool round()
    {
        HDDEDATA data = DdeClientTransaction(nullptr, 0, m_conv, m_item, CF_TEXT, XTYP_REQUEST, 5000, nullptr);
        bool ok = data && DdeGetData(data, nullptr, 0, 0) == 32;
        if (data)
            DdeFreeDataHandle(data);
        return ok;
    }

private:
    DWORD m_inst = 0;
    HSZ m_item = 0;
    HCONV m_conv = 0;
    bool m_ok = false;
};

// ---- 1c. the relay's link spoken by the client itself -------------------------------------------

// What a link in the client's own process would cost at best: this process starts ssh and the
// relay as the desktop's router would, and speaks the link's messages itself with blocking reads
// and writes, so that the path is client -> ssh -> sshd -> relay -> server and back.
class DirectLink {
public:
    DirectLink(const win16::testing::SshServer& sshd, const fs::path& node_prefix)
    {
        win16::net::NodeSettings settings;
        settings.node = "LOOPHOST";
        settings.destination = sshd.destination();
        settings.options = sshd.client_options();
        settings.prefix = node_prefix.string();
        settings.program = program("win16desk").string();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        std::vector<std::string> args = win16::net::ssh_command(settings);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 0);
            dup2(fds[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        using win16::net::LinkMsg;
        std::string frame;
        if (m_pid < 0 || !read_frame(frame) || frame[0] != static_cast<char>(LinkMsg::Ready))
            return;
        // The server may not have registered yet: ask again, as DdeConnect's callers here do.
        char ctx[16] = {};
        bool opened = false;
        for (int i = 0; i < 100 && !opened; ++i) {
            if (i)
                usleep(50000);
            m_conv = static_cast<uint32_t>(i + 1);
            if (!send(Writer(LinkMsg::Open).u32(m_conv).str("Bench").str("Topic").u8(0).raw(ctx, 16).take()) ||
                !read_frame(frame) || frame.size() < 6 || frame[0] != static_cast<char>(LinkMsg::Opened))
                return;
            opened = frame[5] == 1;
        }
        m_ok = opened && round();
    }
    ~DirectLink()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool ok() const { return m_ok; }
    bool round()
    {
        using win16::ddeml::ConvMsg;
        using win16::net::LinkMsg;
        uint32_t xid = m_next_xid++;
        // A conversation's Xact frame, inside the link's Frame message.
        std::string xact = Writer(LinkMsg::Frame)
                               .u32(m_conv)
                               .u8(static_cast<uint8_t>(ConvMsg::Xact))
                               .u32(xid)
                               .u16(XTYP_REQUEST)
                               .u16(CF_TEXT)
                               .str("Item")
                               .u8(0)
                               .bytes("", 0)
                               .take();
        std::string reply;
        if (!send(xact) || !read_frame(reply))
            return false;
        // Frame, conv, Reply, xid, outcome Done, flags, has_data, the 32 bytes.
        win16::ddeml::Reader in(reply.data(), reply.size());
        bool framed = in.u8() == static_cast<uint8_t>(LinkMsg::Frame) && in.u32() == m_conv &&
                      in.u8() == static_cast<uint8_t>(ConvMsg::Reply) && in.u32() == xid && in.u8() == 0;
        in.u16();
        return framed && in.u8() == 1 && in.data().size() == 32 && in.complete();
    }

private:
    static win16::ddeml::Writer Writer(win16::net::LinkMsg kind) { return win16::ddeml::Writer(static_cast<uint8_t>(kind)); }
    bool send(const std::string& frame) { return write(m_fd, frame.data(), frame.size()) == ssize_t(frame.size()); }
    bool read_frame(std::string& payload)
    {
        uint32_t size = 0;
        if (!read_exactly(m_fd, reinterpret_cast<char*>(&size), 4) || size == 0 || size > win16::net::kMaxLinkFrame)
            return false;
        payload.resize(size);
        return read_exactly(m_fd, payload.data(), size);
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    uint32_t m_conv = 0;
    uint32_t m_next_xid = 1;
    bool m_ok = false;
};

// Seconds per round trip of `count` rounds of `round`, or -1 when one fails.
template <class Round>
double per_round(Round& round, int count)
{
    auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (!round.round())
            return -1;
    return seconds_since(start) / count;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ---- 2. advise throughput ----------------------------------------------------------------------

int s_advstarts = 0;
HSZ s_topic = 0;
DWORD s_inst = 0;

HDDEDATA CALLBACK server_callback(UINT type, UINT fmt, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA, DWORD, DWORD)
{
    switch (type) {
    case XTYP_CONNECT:
        return hsz1 == s_topic;
    case XTYP_ADVSTART:
        ++s_advstarts;
        return TRUE;
    case XTYP_ADVREQ:
        return DdeCreateDataHandle(s_inst, (LPVOID)kName.c_str(), (DWORD)kName.size() + 1, 0, hsz2, fmt, 0);
    default:
        return 0;
    }
}

// The server runs on B; its one client on `client_prefix`, asking for `service`.
double advise_throughput(const fs::path& server_prefix, const fs::path& client_prefix, const char* service,
                         int advises)
{
    setenv("WIN16_PREFIX", server_prefix.c_str(), 1);
    s_inst = 0;
    if (DdeInitialize(&s_inst, server_callback, APPCMD_FILTERINITS | CBF_SKIP_ALLNOTIFICATIONS, 0) != DMLERR_NO_ERROR)
        return -1;
    HSZ svc = DdeCreateStringHandle(s_inst, "Advisor", CP_WINANSI);
    s_topic = DdeCreateStringHandle(s_inst, "Search", CP_WINANSI);
    HSZ item = DdeCreateStringHandle(s_inst, "Find", CP_WINANSI);
    DdeNameService(s_inst, svc, 0, DNS_REGISTER);
    s_advstarts = 0;
    pid_t client = spawn({program("dde").string(), "advise", "--count", std::to_string(advises), service, "Search",
                          "Find"},
                         client_prefix);
    auto& loop = EventLoop::current();
    auto give_up = Clock::now() + std::chrono::seconds(120);
    while (s_advstarts < 1 && Clock::now() < give_up)
        loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(50));
    auto start = Clock::now();
    for (int n = 0; n < advises; ++n) {
        DdePostAdvise(s_inst, s_topic, item);
        loop.pump(EventLoop::Mode::DontWait);
    }
    bool done = false;
    while (!done && Clock::now() < give_up) {
        loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(5));
        done = waitpid(client, nullptr, WNOHANG) == client;
    }
    double elapsed = seconds_since(start);
    if (!done) {
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
    DdeNameService(s_inst, 0, 0, DNS_UNREGISTER);
    DdeUninitialize(s_inst);
    return done ? advises / elapsed : -1;
}

} // namespace

int main(int argc, char** argv)
{
    int iterations = 2000, advises = 2000;
    std::string only;
    bool usage = argc % 2 == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--iterations"))
            iterations = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--advises"))
            advises = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only"))
            only = argv[i + 1];
        else
            usage = true;
    }
    std::vector<std::string> parts;
    for (size_t at = 0; !only.empty() && at <= only.size();) {
        size_t comma = std::min(only.find(',', at), only.size());
        parts.push_back(only.substr(at, comma - at));
        at = comma + 1;
    }
    for (const auto& part : parts)
        usage |= part != "echo" && part != "link" && part != "direct" && part != "node" && part != "advise";
    if (usage || iterations < 1 || advises < 1) {
        std::fprintf(stderr, "usage: bench_net [--iterations N] [--advises N] [--only PART,...]\n"
                             "       (parts: echo, link, direct, node, advise)\n");
        return 2;
    }
    auto runs = [&](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    if (!std::getenv("WIN16_BIN_DIR"))
        setenv("WIN16_BIN_DIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
    signal(SIGPIPE, SIG_IGN);

    win16::testing::SshServer sshd;
    if (!sshd.running()) {
        std::fprintf(stderr, "bench_net: %s\n", sshd.why().c_str());
        return 1;
    }
    win16::testing::TempPrefix node_b, here_a;
    {
        std::ofstream ini(here_a.path() / "SYSTEM.INI");
        ini << win16::kDefaultSystemIni << "\n[Network]\nLOOPHOST=" << sshd.destination() << "\n"
            << "LOOPHOST.Options=" << sshd.client_options_text() << "\n"
            << "LOOPHOST.Prefix=" << node_b.path().string() << "\n"
            << "LOOPHOST.Program=" << program("win16desk").string() << "\n";
    }

    // The echo and the link take turns in blocks, so that both see the same load on a shared
    // machine; the ratio is the median of each block pair's.
    constexpr int kBlocks = 20;
    int block = std::max(1, iterations / kBlocks);
    bool ok = true;
    std::printf("Round trip of a 32-byte item to another machine (loopback ssh), %d blocks of %d\n", kBlocks, block);
    pid_t server = -1;
    if (runs("link") || runs("direct") || runs("node"))
        server = spawn({program("dde").string(), "serve", "Bench", "Topic", "Item=" + kItem32}, node_b.path());
    if (runs("echo") || runs("link") || runs("direct")) {
        std::optional<SshEcho> echo;
        std::optional<DdeRequester> link;
        std::optional<DirectLink> direct;
        if (runs("echo"))
            echo.emplace(sshd, here_a.path());
        if (runs("link"))
            link.emplace(here_a.path(), "\\\\LOOPHOST\\Bench");
        if (runs("direct"))
            direct.emplace(sshd, node_b.path());
        ok = (!echo || echo->ok()) && (!link || link->ok()) && (!direct || direct->ok());
        std::vector<double> echoes, links, directs, link_ratios, direct_ratios;
        for (int i = 0; ok && i < kBlocks; ++i) {
            double e = echo ? per_round(*echo, block) : 0;
            double l = link ? per_round(*link, block) : 0;
            double d = direct ? per_round(*direct, block) : 0;
            ok = e >= 0 && l >= 0 && d >= 0;
            echoes.push_back(e);
            links.push_back(l);
            directs.push_back(d);
            if (e > 0) {
                link_ratios.push_back(l / e);
                direct_ratios.push_back(d / e);
            }
        }
        auto report = [&](const char* what, const std::vector<double>& times, const std::vector<double>& ratios) {
            std::printf("  %-33s %8.2f us", what, median(times) * 1e6);
            if (echo)
                std::printf("   (%.2fx the ssh echo; blocks %.2f-%.2fx)", median(ratios),
                            *std::min_element(ratios.begin(), ratios.end()),
                            *std::max_element(ratios.begin(), ratios.end()));
            std::printf("\n");
        };
        if (ok && echo)
            std::printf("  echo through ssh (cat)             %8.2f us\n", median(echoes) * 1e6);
        if (ok && link)
            report("DDE request across the node link", links, link_ratios);
        if (ok && direct)
            report("the same, link spoken by client", directs, direct_ratios);
    }
    if (ok && runs("node")) {
        DdeRequester there(node_b.path(), "Bench");
        double t = there.ok() ? per_round(there, iterations) : -1;
        ok = t > 0;
        std::printf("  DDE request on the node itself    %8.2f us\n", t * 1e6);
    }
    stop(server);

    if (ok && runs("advise")) {
        std::printf("Advise throughput, one client, %d data of %zu bytes\n", advises, kName.size() + 1);
        double remote = advise_throughput(node_b.path(), here_a.path(), "\\\\LOOPHOST\\Advisor", advises);
        std::printf("  across the node link              %8.0f /s\n", remote);
        double local = advise_throughput(node_b.path(), node_b.path(), "Advisor", advises);
        std::printf("  on the node itself                %8.0f /s   (link: %.2fx of it)\n", local,
                    local > 0 ? remote / local : 0.0);
        ok = remote > 0 && local > 0;
    }
    setenv("WIN16_PREFIX", here_a.path().c_str(), 1);
    if (!ok)
        std::fprintf(stderr, "bench_net: a measure failed\n");
    return ok ? 0 : 1;
}
