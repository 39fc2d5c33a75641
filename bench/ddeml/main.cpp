// bench_ddeml: what a DDE conversation costs between two processes, in one run, against the peers
// a user would compare it with.
//
//   1. A REQUEST round trip of a 32-byte item (`dde serve` in another process), against a plain
//      Unix socket pair ping-pong of 32 bytes and, when built with libdbus, a D-Bus method call
//      with a 32-byte answer through a private dbus-daemon that this program starts.
//   2. Advise throughput: data per second from one server (this process) to 1, 10 and 100 clients
//      (`dde advise` processes), each datum a file name.
//
// Runs on a private prefix of its own. Options: --iterations N (round trips, default 20000),
// --advises N (data posted per client count, default 2000).
#include "win16/core/EventLoop.h"

#include <windows.h>
#include <ddeml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef WIN16_BENCH_DBUS
#include <dbus/dbus.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using win16::EventLoop;

namespace {

const std::string kItem32(31, 'x'); // 31 characters and the zero: 32 bytes

fs::path bin_dir()
{
    if (const char* dir = std::getenv("WIN16_BIN_DIR"))
        return dir;
    return fs::read_symlink("/proc/self/exe").parent_path();
}

pid_t spawn(const std::vector<std::string>& args, bool quiet)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            FILE* null = std::fopen("/dev/null", "w");
            dup2(fileno(null), 1);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- 1a. socket pair ping-pong ------------------------------------------------------------------

double socketpair_round_trip(int iterations)
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        char buf[32];
        while (read(fds[1], buf, 32) == 32)
            if (write(fds[1], buf, 32) != 32)
                break;
        _exit(0);
    }
    close(fds[1]);
    char buf[32] = {};
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        if (write(fds[0], buf, 32) != 32 || read(fds[0], buf, 32) != 32)
            break;
    }
    double elapsed = seconds_since(start);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return elapsed / iterations;
}

// ---- 1b. D-Bus method call -----------------------------------------------------------------------

#ifdef WIN16_BENCH_DBUS
double dbus_round_trip(int iterations)
{
    // A private bus: dbus-daemon prints its address on the pipe and stays in the foreground.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t daemon = fork();
    if (daemon == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        if (FILE* null = std::fopen("/dev/null", "w"))
            dup2(fileno(null), 2); // it complains when it may not raise its descriptor limit
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", (char*)nullptr);
        _exit(127);
    }
    close(pipefd[1]);
    std::string address;
    char c;
    while (read(pipefd[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(pipefd[0]);
    if (address.empty()) {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
        return -1;
    }

    pid_t server = fork();
    if (server == 0) {
        DBusError err;
        dbus_error_init(&err);
        DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
        if (!conn || !dbus_bus_register(conn, &err))
            _exit(1);
        dbus_bus_request_name(conn, "org.win16.Bench", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        const char* answer = kItem32.c_str();
        while (dbus_connection_read_write(conn, -1)) {
            while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
                if (dbus_message_is_method_call(msg, "org.win16.Bench", "Request")) {
                    DBusMessage* reply = dbus_message_new_method_return(msg);
                    dbus_message_append_args(reply, DBUS_TYPE_STRING, &answer, DBUS_TYPE_INVALID);
                    dbus_connection_send(conn, reply, nullptr);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(msg);
            }
        }
        _exit(0);
    }

    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    double result = -1;
    if (conn && dbus_bus_register(conn, &err)) {
        // Wait for the server's name.
        for (int i = 0; i < 500 && !dbus_bus_name_has_owner(conn, "org.win16.Bench", &err); ++i)
            usleep(10000);
        auto call = [&] {
            DBusMessage* msg = dbus_message_new_method_call("org.win16.Bench", "/", "org.win16.Bench", "Request");
            DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, 5000, &err);
            dbus_message_unref(msg);
            if (!reply)
                return false;
            dbus_message_unref(reply);
            return true;
        };
        call();
        auto start = Clock::now();
        int done = 0;
        for (; done < iterations && call(); ++done) {
        }
        if (done == iterations)
            result = seconds_since(start) / iterations;
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    return result;
}
#endif

// ---- 1c. DDE request ------------------------------------------------------------------------------

HDDEDATA CALLBACK quiet_callback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) { return 0; }

double dde_round_trip(int iterations)
{
    pid_t server = spawn({(bin_dir() / "dde").string(), "serve", "Bench", "Topic", "Item=" + kItem32}, true);
    DWORD inst = 0;
    DdeInitialize(&inst, quiet_callback, APPCMD_CLIENTONLY, 0);
    HSZ svc = DdeCreateStringHandle(inst, "Bench", CP_WINANSI);
    HSZ topic = DdeCreateStringHandle(inst, "Topic", CP_WINANSI);
    HSZ item = DdeCreateStringHandle(inst, "Item", CP_WINANSI);
    HCONV conv = 0;
    for (int i = 0; i < 500 && !conv; ++i) {
        conv = DdeConnect(inst, svc, topic, nullptr);
        if (!conv)
            usleep(10000);
    }
    double result = -1;
    if (conv) {
        auto start = Clock::now();
        int done = 0;
        for (; done < iterations; ++done) {
            HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_REQUEST, 5000, nullptr);
            if (!data || DdeGetData(data, nullptr, 0, 0) != 32)
                break;
            DdeFreeDataHandle(data);
        }
        if (done == iterations)
            result = seconds_since(start) / iterations;
        DdeDisconnect(conv);
    }
    DdeUninitialize(inst);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return result;
}

// ---- 2. advise throughput --------------------------------------------------------------------------

int s_advstarts = 0;
HSZ s_topic = 0, s_item = 0;
DWORD s_inst = 0;
const std::string kName = "C:\\DOCS\\REPORTS\\1994\\QUARTER3.TXT";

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

double advise_throughput(int clients, int advises)
{
    s_inst = 0;
    if (DdeInitialize(&s_inst, server_callback, APPCMD_FILTERINITS | CBF_SKIP_ALLNOTIFICATIONS, 0) != DMLERR_NO_ERROR)
        return -1;
    HSZ svc = DdeCreateStringHandle(s_inst, "Advisor", CP_WINANSI);
    s_topic = DdeCreateStringHandle(s_inst, "Search", CP_WINANSI);
    s_item = DdeCreateStringHandle(s_inst, "Find", CP_WINANSI);
    DdeNameService(s_inst, svc, 0, DNS_REGISTER);
    s_advstarts = 0;
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i)
        pids.push_back(spawn({(bin_dir() / "dde").string(), "advise", "--count", std::to_string(advises), "Advisor",
                              "Search", "Find"},
                             true));
    auto& loop = EventLoop::current();
    auto give_up = Clock::now() + std::chrono::seconds(60);
    while (s_advstarts < clients && Clock::now() < give_up)
        loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(50));
    auto start = Clock::now();
    for (int n = 0; n < advises; ++n) {
        DdePostAdvise(s_inst, s_topic, s_item);
        loop.pump(EventLoop::Mode::DontWait);
    }
    // Every client leaves once it has its data.
    size_t left = pids.size();
    while (left > 0 && Clock::now() < give_up) {
        loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(5));
        for (auto& pid : pids)
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                --left;
            }
    }
    double elapsed = seconds_since(start);
    for (pid_t pid : pids)
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    DdeNameService(s_inst, 0, 0, DNS_UNREGISTER);
    DdeUninitialize(s_inst);
    return left == 0 ? static_cast<double>(clients) * advises / elapsed : -1;
}

} // namespace

int main(int argc, char** argv)
{
    int iterations = 20000, advises = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--iterations"))
            iterations = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--advises"))
            advises = std::atoi(argv[i + 1]);
    }
    if (iterations < 1 || advises < 1) {
        std::fprintf(stderr, "usage: bench_ddeml [--iterations N] [--advises N]\n");
        return 2;
    }
    char tmpl[] = "/tmp/win16-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    setenv("WIN16_PREFIX", tmpl, 1);
    signal(SIGPIPE, SIG_IGN);

    std::printf("Round trip of a 32-byte item between two processes, %d iterations\n", iterations);
    double pair = socketpair_round_trip(iterations);
    std::printf("  socket pair ping-pong     %8.2f us\n", pair * 1e6);
    double dde = dde_round_trip(iterations);
    if (dde > 0)
        std::printf("  DDE XTYP_REQUEST          %8.2f us   %.2fx the socket pair\n", dde * 1e6, dde / pair);
    else
        std::printf("  DDE XTYP_REQUEST          failed\n");
#ifdef WIN16_BENCH_DBUS
    double dbus = dbus_round_trip(iterations);
    if (dbus > 0)
        std::printf("  D-Bus method call         %8.2f us   DDE is %.2fx faster\n", dbus * 1e6, dde > 0 ? dbus / dde : 0);
    else
        std::printf("  D-Bus method call         failed (is dbus-daemon installed?)\n");
#else
    std::printf("  D-Bus method call         not built (libdbus-1 not found)\n");
#endif

    std::printf("Advise throughput from one server, %d data per client (%zu-byte names)\n", advises, kName.size() + 1);
    for (int clients : {1, 10, 100}) {
        double rate = advise_throughput(clients, advises);
        if (rate > 0)
            std::printf("  %3d client%s %12.0f data/s\n", clients, clients == 1 ? " " : "s", rate);
        else
            std::printf("  %3d client%s failed\n", clients, clients == 1 ? " " : "s");
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
