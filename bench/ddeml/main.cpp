// bench_ddeml: what a DDE conversation costs between two processes, in one run, against the peers
// a user would compare it with.
//
//   1. A REQUEST round trip of a 32-byte item (`dde serve` in another process), against a plain
//      Unix socket pair ping-pong of 32 bytes and, when built with libdbus, a D-Bus method call
//      with a 32-byte answer through a private dbus-daemon that this program starts.
//   2. Advise throughput: data per second from one server (this process) to 1, 10 and 100 clients
//      (`dde advise` processes), each datum a file name.
//   3. Latency under load: 10 and 100 client processes at once, each doing REQUEST round trips of
//      the 32-byte item against one DDEML server process, p50 and p99 of every round trip, against
//      the same clients ping-ponging 32 bytes with a poll() echo server over Unix sockets.
//   4. Connect + disconnect (DdeConnect, DdeDisconnect) against a Unix socket connect that reads
//      the server's one-byte hello and closes.
//
// Runs on a private prefix of its own. Options: --iterations N (round trips, default 20000),
// --advises N (data posted per client count, default 2000), --burst N (data posted in one turn of
// the server's loop, default 1), --rounds N (round trips of each
// client under load, default 1000), --connects N (default 5000), --repeat N (runs of 1, 3 and 4,
// taken in turn with their peer, default 3), --only SECTION (request, advise, load or connect). The client processes and the
// DDEML server of 3 and 4 are this program again (--role).
#include "win16/core/EventLoop.h"

#include <windows.h>
#include <ddeml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The tools are looked for in WIN16_BIN_DIR when it is set, otherwise in the directory of the
// running program, which the /proc/self/exe link gives whatever the current directory is. The
// callers append "dde" to the result.
fs::path bin_dir()
{
    if (const char* dir = std::getenv("WIN16_BIN_DIR"))
        return dir;
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// Starts args[0] as a child process and returns its pid without waiting, so the caller has to reap
// it. execv takes args[0] as a path and makes no PATH search, which is why the callers pass a full
// path from bin_dir(). With `quiet` the child's standard output goes to /dev/null and does not mix
// with the report.
pid_t spawn(const std::vector<std::string>& args, bool quiet)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            FILE* null = std::fopen("/dev/null", "w");
            dup2(fileno(null), 1);
        }
        std::vector<char*> argv;
        // The pointers borrow the buffers of `args`, which live until execv replaces the process
        // image. The const_cast is there because execv takes char* and not const char*.
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves without flushing the stdio buffers copied
        // from the parent, which would print the parent's pending text a second time.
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
        // The child must drop its copy of the parent's end. While it held one, the read below
        // would not see the end of the stream after the parent closes, and the parent's waitpid
        // would wait forever.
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
    // Closing the last copy of this end makes the child's read return 0, which ends its echo loop.
    // It has to come before waitpid.
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return elapsed / iterations;
}

// ---- 1b. D-Bus method call -----------------------------------------------------------------------

#ifdef WIN16_BENCH_DBUS
// The daemon keeps its session files under `runtime_dir` (the bench's own), not the user's.
double dbus_round_trip(int iterations, const std::string& runtime_dir)
{
    // A private bus: dbus-daemon prints its address on the pipe and stays in the foreground.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t daemon = fork();
    if (daemon == 0) {
        // Set in the forked child only, so the bench's own environment stays as it was.
        setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        if (FILE* null = std::fopen("/dev/null", "w"))
            dup2(fileno(null), 2); // it complains when it may not raise its descriptor limit
        // Descriptor 1 is the pipe by now, so the address printed there reaches the parent. With
        // --nofork the daemon keeps the pid that fork returned, the one that is signalled and
        // reaped at the end.
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", (char*)nullptr);
        _exit(127);
    }
    // With the parent's write end closed, a daemon that fails to start ends the read loop below
    // with an end of file. The address is then empty and the function gives -1.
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
        // Blocks without a time limit until there is traffic and returns false once the connection
        // is gone. One wake may bring several messages, so the inner loop pops until the queue is
        // empty before blocking again.
        while (dbus_connection_read_write(conn, -1)) {
            while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
                if (dbus_message_is_method_call(msg, "org.win16.Bench", "Request")) {
                    DBusMessage* reply = dbus_message_new_method_return(msg);
                    // For a string libdbus takes the address of the char pointer, not the pointer
                    // itself, hence &answer. It copies the text into the message.
                    dbus_message_append_args(reply, DBUS_TYPE_STRING, &answer, DBUS_TYPE_INVALID);
                    // The send may leave the reply queued. The next dbus_connection_read_write
                    // writes what is still waiting, so no flush is needed here.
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
        // One round trip: builds a call, blocks up to 5000 ms for the answer and frees both
        // messages. A timeout or an error reply gives a null reply and so false, which stops the
        // timed loop below.
        auto call = [&] {
            DBusMessage* msg = dbus_message_new_method_call("org.win16.Bench", "/", "org.win16.Bench", "Request");
            DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, 5000, &err);
            dbus_message_unref(msg);
            if (!reply)
                return false;
            dbus_message_unref(reply);
            return true;
        };
        // One call outside the timing, so that the cost of the first exchange is not in the
        // average.
        call();
        auto start = Clock::now();
        int done = 0;
        // `done` advances only after a successful call. A failure leaves it below `iterations`,
        // and the result stays at -1 instead of becoming an average over fewer calls.
        for (; done < iterations && call(); ++done) {
        }
        if (done == iterations)
            result = seconds_since(start) / iterations;
        // A connection from dbus_connection_open_private has to be closed by its owner before the
        // last reference is dropped.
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

// Mean seconds of one synchronous request to a `dde serve` process that lives only for this call,
// or -1 when the conversation cannot be opened or a request fails. The connecting is outside the
// timed part.
double dde_round_trip(int iterations)
{
    pid_t server = spawn({(bin_dir() / "dde").string(), "serve", "Bench", "Topic", "Item=" + kItem32}, true);
    DWORD inst = 0;
    DdeInitialize(&inst, quiet_callback, APPCMD_CLIENTONLY, 0);
    HSZ svc = DdeCreateStringHandle(inst, "Bench", CP_WINANSI);
    HSZ topic = DdeCreateStringHandle(inst, "Topic", CP_WINANSI);
    HSZ item = DdeCreateStringHandle(inst, "Item", CP_WINANSI);
    HCONV conv = 0;
    // The server's output is discarded, so nothing tells when it has registered its service. The
    // connect is simply tried again: 500 attempts with 10 ms between them allow at least five
    // seconds.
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
            // DdeGetData with a null buffer only returns the size. The expected 32 is the 31
            // characters of kItem32 and the terminating zero, so a truncated or missing answer
            // ends the run as failed.
            if (!data || DdeGetData(data, nullptr, 0, 0) != 32)
                break;
            // The handle a synchronous request returns belongs to the client. Without this, one
            // data object would pile up for each iteration.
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
// The callbacks are not given the instance, so they take it from here to create their data
// handles. Both servers of this program share the variable without conflict: a --role server is a
// process of its own and does not run the sections of main.
DWORD s_inst = 0;
// 33 characters, so each datum is 34 bytes with the terminating zero, the size that main prints in
// the heading.
const std::string kName = "C:\\DOCS\\REPORTS\\1994\\QUARTER3.TXT";

// Accepts conversations on s_topic and counts the advise links as they start; advise_throughput
// watches that count. XTYP_ADVREQ asks for the datum of one link after DdePostAdvise. The handle
// is created without HDATA_APPOWNED, so it passes to DDEML and is not freed here.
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

// `burst` data are posted in each turn of the server's loop (a search step that finds several
// names at once), then the loop runs once.
double advise_throughput(int clients, int advises, int burst)
{
    // The instance must be zero for DdeInitialize to create a new one; any other value means a
    // change to an existing instance. main calls this function several times, and the last run's
    // value is still here.
    s_inst = 0;
    // CBF_SKIP_ALLNOTIFICATIONS keeps notices such as registrations and disconnects away from the
    // callback, which has no use for them. APPCMD_FILTERINITS holds back connects to service names
    // this instance has not registered, which is why the callback compares only the topic.
    if (DdeInitialize(&s_inst, server_callback, APPCMD_FILTERINITS | CBF_SKIP_ALLNOTIFICATIONS, 0) != DMLERR_NO_ERROR)
        return -1;
    HSZ svc = DdeCreateStringHandle(s_inst, "Advisor", CP_WINANSI);
    s_topic = DdeCreateStringHandle(s_inst, "Search", CP_WINANSI);
    s_item = DdeCreateStringHandle(s_inst, "Find", CP_WINANSI);
    DdeNameService(s_inst, svc, 0, DNS_REGISTER);
    // Reset before the first client is spawned, so that no link of this run is lost and none of an
    // earlier run is counted.
    s_advstarts = 0;
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i)
        pids.push_back(spawn({(bin_dir() / "dde").string(), "advise", "--count", std::to_string(advises), "Advisor",
                              "Search", "Find"},
                             true));
    auto& loop = EventLoop::current();
    // One deadline of 60 seconds covers both the wait for the links and the delivery of the data.
    auto give_up = Clock::now() + std::chrono::seconds(60);
    // The loop has to run for the clients' connects and advise starts to be answered. Timing
    // begins only after this wait, which keeps process start and connection setup out of the
    // figure.
    while (s_advstarts < clients && Clock::now() < give_up)
        loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(50));
    auto start = Clock::now();
    for (int n = 0; n < advises; ++n) {
        DdePostAdvise(s_inst, s_topic, s_item);
        // The second condition runs the loop for a last, incomplete burst. With 8 advises and a
        // burst of 3 it runs after the 3rd, the 6th and the 8th datum.
        if ((n + 1) % burst == 0 || n + 1 == advises)
            loop.pump(EventLoop::Mode::DontWait);
    }
    // Every client leaves once it has its data.
    size_t left = pids.size();
    // The server goes on serving while it waits, since data may still be on the way. The 5 ms
    // limit on each turn bounds how long a client's exit can go unnoticed, and the clock stops
    // only when the last one has been reaped or the deadline has passed.
    while (left > 0 && Clock::now() < give_up) {
        loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(5));
        for (auto& pid : pids)
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                // Zero marks a client as reaped. Both this loop and the cleanup below skip it, so
                // no signal goes to a pid the system may have given to another process.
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
    // Counts each datum once per client: 10 clients with 2000 advises are 20000 data, and 0.5 s
    // would give 40000 data per second. A client still running at the deadline makes the whole
    // figure -1.
    return left == 0 ? static_cast<double>(clients) * advises / elapsed : -1;
}

// ---- 3. latency under load ---------------------------------------------------------------------------

// The DDEML server of 3 and 4, in a process of its own: one service, one topic, the 32-byte item.
HSZ s_serve_topic = 0, s_serve_item = 0;
// Written by the signal handler and read by the loop in role_server. volatile makes the loop read
// it again on each turn, and sig_atomic_t makes the write indivisible.
volatile sig_atomic_t s_serve_stop = 0;

// Answers a connect by topic and a request by item. A request for another item gets 0, which means
// no data, and the client's transaction then returns null.
HDDEDATA CALLBACK serve_callback(UINT type, UINT fmt, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA, DWORD, DWORD)
{
    switch (type) {
    case XTYP_CONNECT:
        return hsz1 == s_serve_topic;
    case XTYP_REQUEST:
        if (hsz2 != s_serve_item)
            return 0;
        return DdeCreateDataHandle(s_inst, (LPVOID)kItem32.c_str(), (DWORD)kItem32.size() + 1, 0, hsz2, fmt, 0);
    default:
        return 0;
    }
}

int role_server()
{
    // The flag is set before the wake, so a loop that returns from its wait finds it set and
    // leaves. The 500 ms limit of the pump bounds the delay in any case.
    signal(SIGTERM, [](int) {
        s_serve_stop = 1;
        EventLoop::current().wake();
    });
    if (DdeInitialize(&s_inst, serve_callback, APPCMD_FILTERINITS | CBF_SKIP_ALLNOTIFICATIONS, 0) != DMLERR_NO_ERROR)
        return 1;
    HSZ svc = DdeCreateStringHandle(s_inst, "Bench", CP_WINANSI);
    s_serve_topic = DdeCreateStringHandle(s_inst, "Topic", CP_WINANSI);
    s_serve_item = DdeCreateStringHandle(s_inst, "Item", CP_WINANSI);
    if (!DdeNameService(s_inst, svc, 0, DNS_REGISTER))
        return 1;
    // Printed only once the service is registered, so whoever reads it may connect at once. The
    // flush is needed because standard output is a pipe here and stdio would keep the line in its
    // buffer.
    std::printf("ready\n");
    std::fflush(stdout);
    while (!s_serve_stop)
        EventLoop::current().pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(500));
    DdeUninitialize(s_inst);
    return 0;
}

// A client under load: connects, says "ready", waits for the go byte on its standard input, then
// times `rounds` round trips and prints each in microseconds.
int role_client(const std::string& kind, const std::string& where, int rounds)
{
    std::vector<double> times;
    // Room for all the results up front, so that no reallocation falls between the rounds.
    times.reserve(static_cast<size_t>(rounds));
    char go;
    if (kind == "dde") {
        DWORD inst = 0;
        DdeInitialize(&inst, quiet_callback, APPCMD_CLIENTONLY, 0);
        HSZ svc = DdeCreateStringHandle(inst, "Bench", CP_WINANSI);
        HSZ topic = DdeCreateStringHandle(inst, "Topic", CP_WINANSI);
        HSZ item = DdeCreateStringHandle(inst, "Item", CP_WINANSI);
        // A single attempt is enough, because start_role_server has already waited for the server
        // to be registered.
        HCONV conv = DdeConnect(inst, svc, topic, nullptr);
        if (!conv)
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        // Holds the client until all the others are connected too. An end of input in place of the
        // byte makes it leave with status 1.
        if (read(0, &go, 1) != 1)
            return 1;
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            HDDEDATA data = DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_REQUEST, 10000, nullptr);
            // The time is taken before the answer is checked or freed, so only the transaction
            // itself is measured.
            times.push_back(seconds_since(start) * 1e6);
            if (!data || DdeGetData(data, nullptr, 0, 0) != 32)
                return 1;
            DdeFreeDataHandle(data);
        }
        DdeDisconnect(conv);
        DdeUninitialize(inst);
    } else {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", where.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        if (read(0, &go, 1) != 1)
            return 1;
        char buf[32] = {};
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            if (write(fd, buf, 32) != 32)
                return 1;
            // A stream socket may deliver the 32 bytes in pieces, so the round trip ends only when
            // all of them are in.
            for (size_t got = 0; got < 32;) {
                ssize_t n = read(fd, buf + got, 32 - got);
                if (n <= 0)
                    return 1;
                got += static_cast<size_t>(n);
            }
            times.push_back(seconds_since(start) * 1e6);
        }
        close(fd);
    }
    // Printed after the last round, so that formatting and a full pipe cannot disturb the timing.
    // run_clients expects exactly one line for each round.
    for (double t : times)
        std::printf("%.3f\n", t);
    return 0;
}

// The peer: one process, one poll() over the listening socket and every client, echoing.
pid_t start_echo_server(const std::string& path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding and listening happen before the fork. When the caller gets the pid, clients can
    // already connect and wait in the backlog, so this server needs no "ready" message.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 256) != 0)
        return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(listener);
        return pid;
    }
    // Slot 0 is the listening socket for good, and the clients follow from slot 1.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Goes from the last client down to slot 1, so that erasing an entry moves only those
        // already visited. With 4 entries it visits 3, 2 and 1 and leaves the listener alone.
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents)
                continue;
            // A closed client shows up here as well: the read returns 0, and its descriptor and
            // its slot are dropped together.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0 || write(fds[i].fd, buf, static_cast<size_t>(n)) != n) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
        // Accepts one connection per turn. poll reports the listener again as long as others are
        // waiting, so none is lost.
        if (fds[0].revents & POLLIN) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
    }
}

// The value -1 stands for no measurement, which is what an empty list of times gives.
struct Percentiles {
    double p50 = -1, p99 = -1;
};

Percentiles percentiles(std::vector<double> times)
{
    if (times.empty())
        return {};
    std::sort(times.begin(), times.end());
    // Takes the sample at position q * size of the sorted times, with no interpolation. For 200
    // samples p50 is index 100 and p99 is index 198; the min keeps the index inside the vector.
    auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))]; };
    return {at(0.50), at(0.99)};
}

// `clients` processes of this program at once; every round trip of every one of them.
std::vector<double> run_clients(int clients, const std::string& kind, const std::string& where, int rounds)
{
    // The parent's ends of the two pipes: `in` feeds the child's standard input and `out` reads
    // its standard output.
    struct Child {
        pid_t pid;
        int in, out;
    };
    std::vector<Child> children;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int i = 0; i < clients; ++i) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            break;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            for (int fd : {to[0], to[1], from[0], from[1]})
                close(fd);
            std::string r = std::to_string(rounds);
            // These make the six arguments main requires for a client. `where` is passed even when
            // it is empty, as for DDE, so that the round count keeps its place.
            execl(self.c_str(), self.c_str(), "--role", "client", kind.c_str(), where.c_str(), r.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to[0]);
        // The parent must not keep a write end, or reading the results below would not end when
        // the child exits.
        close(from[1]);
        children.push_back({pid, to[1], from[0]});
    }
    // Reads byte by byte so as not to take anything beyond the newline, which would be lost to the
    // later bulk read. A child that died gives an empty line, which is not "ready".
    auto read_line = [](int fd) {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    };
    bool all_ready = children.size() == static_cast<size_t>(clients);
    // The read stands before the && so that it happens for each child, even after another has
    // failed.
    for (auto& child : children)
        all_ready = read_line(child.out) == "ready" && all_ready;
    std::vector<double> times;
    if (all_ready) {
        // The go bytes are sent only after all the clients have reported, so that their rounds
        // overlap and the server really is under load from all of them.
        for (auto& child : children)
            [[maybe_unused]] ssize_t n = write(child.in, "g", 1);
        // The children are drained one after another. A later one may block on a full pipe
        // meanwhile, but by then it is printing and its rounds are already timed.
        for (auto& child : children) {
            std::string text;
            char buf[65536];
            ssize_t n;
            while ((n = read(child.out, buf, sizeof buf)) > 0)
                text.append(buf, static_cast<size_t>(n));
            size_t lines = 0;
            for (size_t at = 0; at < text.size();) {
                size_t nl = text.find('\n', at);
                times.push_back(std::atof(text.substr(at, nl - at).c_str()));
                ++lines;
                at = nl == std::string::npos ? text.size() : nl + 1;
            }
            // Too few or too many lines mean the client did not finish properly, and the whole run
            // is then rejected.
            if (lines != static_cast<size_t>(rounds))
                all_ready = false;
        }
    }
    for (auto& child : children) {
        close(child.in);
        close(child.out);
        int status = 0;
        waitpid(child.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            all_ready = false;
    }
    // One failed client discards all the samples, since the others would have run under a lighter
    // load than the one reported. The caller takes an empty list as failure.
    return all_ready ? times : std::vector<double>{};
}

// Starts this program as the DDEML server and returns its pid only after it has reported itself
// ready. Otherwise the child is killed and reaped and the result is -1, which stop() accepts.
pid_t start_role_server()
{
    int from[2];
    if (pipe(from) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(from[1], 1);
        close(from[0]);
        close(from[1]);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        execl(self.c_str(), self.c_str(), "--role", "server", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(from[1]);
    char buf[8] = {};
    // "ready" and its newline are 6 bytes, of which the first 5 are compared. A server that exits
    // early closes the pipe, and the short read counts as not ready.
    bool ready = read(from[0], buf, 6) == 6 && std::string(buf, 5) == "ready";
    close(from[0]);
    if (!ready) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void stop(pid_t pid)
{
    // The start functions return -1 on failure. Passed on to kill, -1 would signal every process
    // the user may signal, and 0 the bench's own process group.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// ---- 4. connect and disconnect ----------------------------------------------------------------------

double dde_connect_cycle(int iterations)
{
    DWORD inst = 0;
    DdeInitialize(&inst, quiet_callback, APPCMD_CLIENTONLY, 0);
    HSZ svc = DdeCreateStringHandle(inst, "Bench", CP_WINANSI);
    HSZ topic = DdeCreateStringHandle(inst, "Topic", CP_WINANSI);
    double result = -1;
    // The first connect proves that the server answers and takes the one-time costs out of the
    // timed loop. If it fails, the result stays at -1.
    if (HCONV warm = DdeConnect(inst, svc, topic, nullptr)) {
        DdeDisconnect(warm);
        auto start = Clock::now();
        int done = 0;
        for (; done < iterations; ++done) {
            HCONV conv = DdeConnect(inst, svc, topic, nullptr);
            if (!conv)
                break;
            DdeDisconnect(conv);
        }
        if (done == iterations)
            result = seconds_since(start) / iterations;
    }
    DdeUninitialize(inst);
    return result;
}

double unix_connect_cycle(const std::string& path, int iterations)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 256) != 0)
        return -1;
    pid_t server = fork();
    if (server == 0) {
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            [[maybe_unused]] ssize_t n = write(fd, "H", 1);
            close(fd);
        }
    }
    close(listener);
    auto start = Clock::now();
    int done = 0;
    for (; done < iterations; ++done) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        char hello;
        // connect on a Unix stream socket can succeed while the connection is still in the
        // backlog. Waiting for the byte makes the cycle include the server's accept, as a DDE
        // connect includes the server's answer.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && read(fd, &hello, 1) == 1;
        close(fd);
        if (!ok)
            break;
    }
    double elapsed = seconds_since(start);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return done == iterations ? elapsed / iterations : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before the options and the new prefix. A role process must use the WIN16_PREFIX it
    // inherits from the bench that started it, or it would not share a prefix with its peers.
    if (argc >= 3 && !std::strcmp(argv[1], "--role")) {
        if (!std::strcmp(argv[2], "server"))
            return role_server();
        if (!std::strcmp(argv[2], "client") && argc == 6)
            return role_client(argv[3], argv[4], std::atoi(argv[5]));
        return 2;
    }
    int iterations = 20000, advises = 2000, burst = 1, rounds = 1000, connects = 5000, repeat = 3;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--iterations"))
            iterations = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--advises"))
            advises = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--burst"))
            burst = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--connects"))
            connects = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeat"))
            repeat = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only"))
            only = argv[i + 1];
    }
    // atoi gives 0 for text that is not a number, so this also rejects such values. It keeps zero
    // out of the divisions by the iteration counts and out of the modulo by `burst`.
    if (iterations < 1 || advises < 1 || burst < 1 || rounds < 1 || connects < 1 || repeat < 1 ||
        !(only.empty() || only == "request" || only == "advise" || only == "load" || only == "connect")) {
        std::fprintf(stderr, "usage: bench_ddeml [--iterations N] [--advises N] [--burst N] [--rounds N] [--connects N]\n"
                             "                   [--repeat N] [--only request|advise|load|connect]\n");
        return 2;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters. The directory serves as the prefix, holds the sockets and is the D-Bus daemon's
    // runtime directory.
    char tmpl[] = "/tmp/win16-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    // Must come before the first DDE call and the first child, since the children learn the prefix
    // from the environment.
    setenv("WIN16_PREFIX", tmpl, 1);
    // A write to a peer that has gone then returns an error, which the callers can handle, instead
    // of ending the process. Children inherit the setting, also across exec.
    signal(SIGPIPE, SIG_IGN);

    auto wanted = [&](const char* section) { return only.empty() || only == section; };
    // A failed run is -1 and sorts to the front, so one failure makes the whole figure -1.
    // Otherwise it takes the middle value: 3, 4 and 5 give 4, and an even number of runs gives the
    // upper of the two in the middle.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() || v.front() < 0 ? -1.0 : v[v.size() / 2];
    };

    if (wanted("request")) {
        std::printf("Round trip of a 32-byte item between two processes, %d iterations, median of %d runs in turn\n",
                    iterations, repeat);
        std::vector<double> pairs, ddes;
        // The two kinds alternate, so that a slow spell of the machine affects both and not just
        // one side of the ratio.
        for (int r = 0; r < repeat; ++r) {
            pairs.push_back(socketpair_round_trip(iterations));
            ddes.push_back(dde_round_trip(iterations));
        }
        double pair = median(pairs), dde = median(ddes);
        std::printf("  socket pair ping-pong (write + read, 32 bytes)  %8.2f us\n", pair * 1e6);
        if (dde > 0)
            std::printf("  DDE XTYP_REQUEST to `dde serve`                 %8.2f us   %.2fx the socket pair\n",
                        dde * 1e6, dde / pair);
        else
            std::printf("  DDE XTYP_REQUEST                                failed\n");
#ifdef WIN16_BENCH_DBUS
        // Measured in one run, not once per repeat, and compared with the median of the DDE runs.
        double dbus = dbus_round_trip(iterations, tmpl);
        if (dbus > 0)
            std::printf("  D-Bus method call (private dbus-daemon)         %8.2f us   DDE is %.2fx faster\n",
                        dbus * 1e6, dde > 0 ? dbus / dde : 0);
        else
            std::printf("  D-Bus method call                               failed (is dbus-daemon installed?)\n");
#else
        std::printf("  D-Bus method call                               not built (libdbus-1 not found)\n");
#endif
    }

    if (wanted("advise")) {
        std::printf("Advise throughput from one server, %d data per client (%zu-byte names), %d per turn\n",
                    advises, kName.size() + 1, burst);
        for (int clients : {1, 10, 100}) {
            double rate = advise_throughput(clients, advises, burst);
            if (rate > 0)
                std::printf("  %3d client%s %12.0f data/s\n", clients, clients == 1 ? " " : "s", rate);
            else
                std::printf("  %3d client%s failed\n", clients, clients == 1 ? " " : "s");
        }
    }

    if (wanted("load")) {
        std::printf("Round trips under load: N clients at once, %d round trips each, 32 bytes, %d runs in turn\n",
                    rounds, repeat);
        std::printf("  DDE: XTYP_REQUEST from N DDEML client processes to one DDEML server process\n");
        std::printf("  peer: write + read of 32 bytes from N processes to one poll() echo server, Unix sockets\n");
        for (int clients : {10, 100}) {
            // The samples of all the runs are pooled, and the percentiles are taken over the pool.
            // With 10 clients, 1000 rounds and 3 runs that is 30000 times on each side.
            std::vector<double> raw_times, dde_times;
            bool ok = true;
            for (int r = 0; r < repeat && ok; ++r) {
                std::string echo_path = std::string(tmpl) + "/echo.sock";
                pid_t echo = start_echo_server(echo_path);
                auto raw = run_clients(clients, "echo", echo_path, rounds);
                stop(echo);
                // The socket file outlives its server, and binding to the same path in the next
                // run would fail if it were still there.
                unlink(echo_path.c_str());
                pid_t server = start_role_server();
                auto dde = server > 0 ? run_clients(clients, "dde", "", rounds) : std::vector<double>{};
                stop(server);
                ok = !raw.empty() && !dde.empty();
                raw_times.insert(raw_times.end(), raw.begin(), raw.end());
                dde_times.insert(dde_times.end(), dde.begin(), dde.end());
            }
            Percentiles raw = percentiles(raw_times), dde = percentiles(dde_times);
            if (ok)
                std::printf("  %3d clients  echo p50 %8.2f us  p99 %8.2f us   DDE p50 %8.2f us  p99 %8.2f us"
                            "   p50 %.2fx  p99 %.2fx\n",
                            clients, raw.p50, raw.p99, dde.p50, dde.p99, dde.p50 / raw.p50, dde.p99 / raw.p99);
            else
                std::printf("  %3d clients  failed\n", clients);
        }
    }

    if (wanted("connect")) {
        std::printf("Connect + disconnect, %d times, median of %d runs in turn\n", connects, repeat);
        std::vector<double> unixes, ddes;
        for (int r = 0; r < repeat; ++r) {
            std::string hello_path = std::string(tmpl) + "/hello.sock";
            unixes.push_back(unix_connect_cycle(hello_path, connects));
            unlink(hello_path.c_str());
            pid_t server = start_role_server();
            // A server that did not start counts as a failed run, which the median turns into a
            // failed figure.
            ddes.push_back(server > 0 ? dde_connect_cycle(connects) : -1);
            stop(server);
        }
        double unix_cycle = median(unixes), dde_cycle = median(ddes);
        std::printf("  Unix connect, read the server's one-byte hello, close  %8.2f us\n", unix_cycle * 1e6);
        if (dde_cycle > 0 && unix_cycle > 0)
            std::printf("  DdeConnect + DdeDisconnect to a DDEML server process   %8.2f us   %.2fx the Unix connect\n",
                        dde_cycle * 1e6, dde_cycle / unix_cycle);
        else
            std::printf("  DdeConnect + DdeDisconnect                             failed\n");
    }

    // With an error_code, remove_all reports a failure there instead of throwing, so a leftover
    // directory does not spoil a finished run.
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
