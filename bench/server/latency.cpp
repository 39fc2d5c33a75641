// Latency from the server's search step that finds a text to the client's XTYP_ADVDATA.
//
//   bench_ferret_latency [FILES]      (WIN16_BIN_DIR names the folder of ferretsv; default 100)
//
// The fixture is a directory of FILES small files, each holding the text once, so that every
// file gives one step that finds the text (and one more that sees the file's end).
//
// 1. The step itself. This process is the server: the server's own modules (the DDE callback and
//    the search step, unchanged), stepped as ferretsv's scheduler steps them, but with 20 ms
//    between steps instead of 500 (the pacing is idle time and does not enter the figure). The
//    client is this program run again as a child: a plain DDEML client that configures the
//    directory, starts the advise loop on Find, pokes the text and then sleeps in its pump; its
//    callback stamps each XTYP_ADVDATA with the monotonic clock (one clock for both processes)
//    and reports the stamp through a pipe. The server's callback is wrapped (not changed) so that
//    the moment of XTYP_ADVREQ, which DdePostAdvise calls, is known too. Per finding step:
//      step  = the step's own time (find next, open, read the chunk, search, advise);
//      find  = from the start of the step to the client's XTYP_ADVDATA: the latency asked for;
//      post  = from the server's XTYP_ADVREQ inside DdePostAdvise to the client's XTYP_ADVDATA:
//              the DDE delivery's share of it.
// 2. The real program. ferretsv runs headless; this process is its client. Each trial configures
//    the directory (which ends the previous pass), pokes the text and waits for the first name.
//    The figure is from the poke's acknowledgement to that XTYP_ADVDATA. It is not a latency:
//    the server runs its next step at the first idle moment more than 500 ms after the end of its
//    previous step, so each trial waits a share of that pacing (between 0 and about 500 ms) plus
//    the latency of part 1. Trial i pokes i/N of the period after the previous name (which came
//    just after a step), so the trials sweep the period: expect about 500 ms down to about 25 ms.
//
// Every wait is bounded; the children are killed when the benchmark ends, and the client child
// also ends when its standard input (this process) goes away.
// The host's headers come first: the server's headers make `stat` the DOS file-status record.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ferretsv.h"
#include "win16/core/EventLoop.h"
#include "win16/testing/TempPrefix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using win16::EventLoop;
using win16::testing::Child;
using win16::testing::program;

/* The server's program-wide values, as ferretsv holds them. */
HINSTANCE hInst;
char szAppName[] = "Ferret Server";
char szString[768];
const int cbString = sizeof(szString);
HWND hWndMaster;
DWORD dwInstID;
CONVCONTEXT ccInfo = {sizeof(CONVCONTEXT), 0, 0, CP_WINANSI, 0, 0};
HSZ hszSearchTopic, hszFindItem;
LPSTR lpszFileContents;
static char szChunk[CHUNKBUFFERSIZE];

void FAR PASCAL ErrorMsg(WORD wErrorMsgIndex)
{
    std::fprintf(stderr, "server message %u\n", wErrorMsgIndex);
}

static const char szText[] = "needle";
static const char szConfigure[] = "0 0 C:\\D";

static long long Nanoseconds(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

static double Microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Waits in the pump until `done` holds or the time is up; true when it held.
template <class Done> static bool PumpUntil(Done done, Clock::duration timeout)
{
    auto deadline = Clock::now() + timeout;
    MSG msg;
    while (!done()) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE | PM_NOYIELD))
            DispatchMessage(&msg);
        if (done())
            break;
        EventLoop::current().pump(EventLoop::Mode::WaitForEvents,
                                  std::min(std::chrono::ceil<std::chrono::milliseconds>(left), 10ms));
    }
    return true;
}

struct Figures {
    std::vector<double> values;
    void print(const char* what) const
    {
        if (values.empty()) {
            std::printf("  %-44s no samples\n", what);
            return;
        }
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        std::printf("  %-44s median %9.1f us  min %9.1f us  max %9.1f us  (%zu)\n", what, v[v.size() / 2], v.front(),
                    v.back(), v.size());
    }
};

/* ---- A DDEML client: the child of part 1 and the client of part 2 ---- */

static DWORD idClient;
static HCONV hConvClient;
static std::vector<Clock::time_point> arrivals; // part 2: the stamps of the names
static int fdReport = -1;                        // part 1's child: where the stamps go
static bool bServerGone;

static HDDEDATA CALLBACK ClientCallback(UINT wType, UINT, HCONV, HSZ, HSZ, HDDEDATA hData, DWORD, DWORD)
{
    if (wType == XTYP_ADVDATA) {
        Clock::time_point t = Clock::now();
        char szName[FILENAMESIZE] = "";
        if (hData)
            DdeGetData(hData, (LPBYTE)szName, sizeof(szName) - 1, 0);
        if (fdReport >= 0) {
            char szLine[64 + FILENAMESIZE];
            int n = std::snprintf(szLine, sizeof(szLine), "%lld %s\n", Nanoseconds(t), szName);
            if (::write(fdReport, szLine, (size_t)n) != n)
                bServerGone = true;
        } else {
            arrivals.push_back(t);
        }
        return (HDDEDATA)DDE_FACK;
    }
    if (wType == XTYP_DISCONNECT)
        bServerGone = true;
    return 0;
}

static bool Transact(UINT wType, const char* lpszItem, const char* lpszData)
{
    HSZ hszItem = DdeCreateStringHandle(idClient, lpszItem, CP_WINANSI);
    DWORD dwResult = 0;
    HDDEDATA hd = DdeClientTransaction((LPBYTE)lpszData, lpszData ? (DWORD)std::strlen(lpszData) + 1 : 0, hConvClient,
                                       hszItem, CF_TEXT, wType, 5000, &dwResult);
    DdeFreeStringHandle(idClient, hszItem);
    if (!hd)
        std::fprintf(stderr, "transaction %#x on %s failed: %#x\n", wType, lpszItem, DdeGetLastError(idClient));
    return hd != 0;
}

// Connects to the server's Search topic, retrying while the server comes up.
static bool Connect(Clock::duration timeout)
{
    if (DdeInitialize(&idClient, ClientCallback, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR)
        return false;
    HSZ hszService = DdeCreateStringHandle(idClient, szAppName, CP_WINANSI);
    HSZ hszTopic = DdeCreateStringHandle(idClient, "Search", CP_WINANSI);
    auto deadline = Clock::now() + timeout;
    while (!(hConvClient = DdeConnect(idClient, hszService, hszTopic, NULL)) && Clock::now() < deadline)
        PumpUntil([] { return false; }, 100ms);
    DdeFreeStringHandle(idClient, hszTopic);
    DdeFreeStringHandle(idClient, hszService);
    return hConvClient != 0;
}

static void Disconnect()
{
    if (hConvClient)
        DdeDisconnect(hConvClient);
    hConvClient = 0;
    DdeUninitialize(idClient);
    idClient = 0;
}

// Part 1's child: sets the search up, says so, then sleeps in the pump and reports each name
// until the server or this process's parent goes (or two minutes pass).
static int RunClient(int fd)
{
    fdReport = fd;
    if (!Connect(10s) || !Transact(XTYP_POKE, "Configure", szConfigure) || !Transact(XTYP_ADVSTART, "Find", NULL)
        || !Transact(XTYP_POKE, "Find", szText))
        return 1;
    if (::write(fdReport, "ready\n", 6) != 6)
        return 1;
    bool bParentGone = false;
    auto id = EventLoop::current().add_notifier(0, POLLIN, [&](short) {
        char buf[256];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            bParentGone = true;
    });
    PumpUntil([&] { return bParentGone || bServerGone; }, 120s);
    EventLoop::current().remove_notifier(id);
    Disconnect();
    return 0;
}

/* ---- Part 1: this process as the server ---- */

static std::vector<Clock::time_point> advreqs; // the server's XTYP_ADVREQ stamps

// The server's callback unchanged, with the moment of each XTYP_ADVREQ noted.
static HDDEDATA CALLBACK StampingServerCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                                DWORD dwData1, DWORD dwData2)
{
    if (wType == XTYP_ADVREQ)
        advreqs.push_back(Clock::now());
    return DDEServerCallback(wType, wFmt, hConv, hsz1, hsz2, hData, dwData1, dwData2);
}

static int MeasureSteps(int nFiles)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);

    lpszFileContents = szChunk;
    if (DdeInitialize(&dwInstID, StampingServerCallback, APPCMD_FILTERINITS, 0) != DMLERR_NO_ERROR) {
        std::fprintf(stderr, "DdeInitialize failed\n");
        return 1;
    }
    InitTopicsAndItems();
    DdeNameService(dwInstID, hszAppName, 0, DNS_REGISTER);

    std::string pending;
    bool bReady = false;
    std::vector<std::pair<long long, std::string>> reports; // the client's stamps and names
    auto id = EventLoop::current().add_notifier(fds[0], POLLIN, [&](short) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            pending.append(buf, (size_t)n);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            std::string line = pending.substr(0, nl);
            if (line == "ready")
                bReady = true;
            else if (auto sp = line.find(' '); sp != std::string::npos)
                reports.emplace_back(std::atoll(line.c_str()), line.substr(sp + 1));
        }
    });

    int rc = 0;
    {
        Child client(std::filesystem::read_symlink("/proc/self/exe"), {"--client", std::to_string(fds[1])});
        close(fds[1]);
        if (!PumpUntil([&] { return bReady; }, 15s)) {
            auto r = client.wait(1s);
            std::fprintf(stderr, "the client did not set the search up: %s\n", r.err.c_str());
            rc = 1;
        }

        Figures step, find, post;
        int nFinding = 0, nLost = 0;
        auto deadline = Clock::now() + 60s;
        for (int nStep = 0; rc == 0 && nStep < 4 * nFiles + 4 && nFinding < nFiles && Clock::now() < deadline; ++nStep) {
            size_t nReqs = advreqs.size(), nReports = reports.size();
            Clock::time_point t0 = Clock::now();
            DoSearch();
            Clock::time_point t1 = Clock::now();
            Clock::time_point tNext = t1 + 20ms;
            if (advreqs.size() > nReqs) {
                // This step found the text: wait for the client's word of it.
                ++nFinding;
                size_t nWant = nReports + (advreqs.size() - nReqs);
                if (!PumpUntil([&] { return reports.size() >= nWant; }, 2s)) {
                    ++nLost;
                } else {
                    Clock::time_point tArrival{std::chrono::nanoseconds(reports[nReports].first)};
                    step.values.push_back(Microseconds(t1 - t0));
                    find.values.push_back(Microseconds(tArrival - t0));
                    post.values.push_back(Microseconds(tArrival - advreqs[nReqs]));
                }
            }
            PumpUntil([] { return false; }, std::max(Clock::duration::zero(), tNext - Clock::now()));
        }
        std::printf("1. the server's modules in this process, a DDEML client process, %d files, 20 ms between steps\n",
                    nFiles);
        step.print("step (find next, read, search, advise)");
        find.print("step start -> client's XTYP_ADVDATA");
        post.print("server's XTYP_ADVREQ -> client's XTYP_ADVDATA");
        std::printf("  finding steps %d, names reported %zu, names not reported within 2 s %d\n", nFinding,
                    reports.size(), nLost);
        if (find.values.empty())
            rc = 1;
        client.close_stdin();
        PumpUntil([] { return false; }, 50ms);
        client.wait(2s);
    }
    EventLoop::current().remove_notifier(id);
    close(fds[0]);
    DdeNameService(dwInstID, 0, 0, DNS_UNREGISTER);
    CleanupTopicsAndItems();
    DdeUninitialize(dwInstID);
    dwInstID = 0;
    return rc;
}

/* ---- Part 2: the real ferretsv ---- */

static int MeasureProgram(int nTrials)
{
    Child server(program("ferretsv"), {});
    int rc = 0;
    if (!Connect(20s) || !Transact(XTYP_ADVSTART, "Find", NULL)) {
        auto r = server.wait(1s);
        std::fprintf(stderr, "ferretsv did not serve: %s\n", r.err.c_str());
        Disconnect();
        return 1;
    }
    Figures wait;
    int nMissed = 0;
    for (int i = 0; i < nTrials && !bServerGone; ++i) {
        // The previous name came right after a step; waiting a growing share of the period
        // before the poke sweeps the poke's place within the pacing.
        PumpUntil([] { return false; }, std::chrono::milliseconds(i * 500 / nTrials));
        if (!Transact(XTYP_POKE, "Configure", szConfigure))
            break;
        arrivals.clear();
        if (!Transact(XTYP_POKE, "Find", szText))
            break;
        Clock::time_point tAck = Clock::now();
        if (PumpUntil([] { return !arrivals.empty() || bServerGone; }, 3s) && !arrivals.empty())
            wait.values.push_back(Microseconds(arrivals.front() - tAck));
        else
            ++nMissed;
    }
    Transact(XTYP_POKE, "Configure", szConfigure);
    std::printf("2. ferretsv headless, this process its client, %d trials\n", nTrials);
    wait.print("poke Find acknowledged -> first XTYP_ADVDATA");
    std::printf("  (the wait for the next paced step, pokes spread over the 500 ms period; no name in 3 s: %d)\n",
                nMissed);
    if (wait.values.empty())
        rc = 1;
    Disconnect();
    server.kill(SIGTERM);
    server.wait(5s);
    return rc;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0)
        return RunClient(std::atoi(argv[2]));

    int nFiles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    win16::testing::TempPrefix prefix;
    auto drive = prefix.scratch("drive");
    for (int i = 0; i < nFiles; ++i)
        prefix.write_file(drive / "D" / ("F" + std::to_string(i) + ".TXT"),
                          "a " + std::string(szText) + " in file " + std::to_string(i) + "\n");
    setenv("WIN16_DRIVES", ("C=" + drive.string()).c_str(), 1);
    setenv("WIN16_UI", "headless", 1);

    int rc = MeasureSteps(nFiles);
    rc |= MeasureProgram(20);
    return rc;
}
