// Latency from the search step that finds a text to the client's XTYP_ADVDATA: this harness is
// the server (the server's own modules, run step by step), a `dde run` child is the client, and
// each step that finds the text is timed until the child prints the name.
#include "ferretsv.h"
#include "win16/core/EventLoop.h"
#include "win16/testing/TempPrefix.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using win16::testing::Child;
using win16::testing::program;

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
    std::fprintf(stderr, "message %u\n", wErrorMsgIndex);
}

// Lets the DDE channels run, as the server's message loop does.
static void Pump()
{
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE | PM_NOYIELD))
        DispatchMessage(&msg);
    win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
}

int main()
{
    const int nFiles = 50;
    win16::testing::TempPrefix prefix;
    auto drive = prefix.scratch("drive");
    for (int i = 0; i < nFiles; ++i)
        prefix.write_file(drive / "D" / ("F" + std::to_string(i) + ".TXT"), "a needle in file " + std::to_string(i));
    setenv("WIN16_DRIVES", ("C=" + drive.string()).c_str(), 1);

    lpszFileContents = szChunk;
    if (DdeInitialize(&dwInstID, DDEServerCallback, APPCMD_FILTERINITS, 0) != 0)
        return 1;
    InitTopicsAndItems();
    DdeNameService(dwInstID, hszAppName, 0, DNS_REGISTER);

    std::fprintf(stderr, "server registered\n");
    Child client(program("dde"), {"run", "Ferret Server", "Search"});
    client.write_stdin("poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\nwait " + std::to_string(nFiles) +
                       " 60\n");
    auto deadline = Clock::now() + 5s;
    // Serve until the text is registered (the pass is then set up).
    size_t nAcks = 0;
    while (Clock::now() < deadline && nAcks < 3) {
        Pump();
        win16::EventLoop::current().pump(win16::EventLoop::Mode::WaitForEvents, 10ms);
        client.wait_for_output("\n", 1ms);
        nAcks = 0;
        for (size_t p = 0; (p = client.out().find('\n', p)) != std::string::npos; ++p)
            ++nAcks;
    }

    std::fprintf(stderr, "set up: [%s] [%s]\n", client.out().c_str(), client.err().c_str());
    std::vector<double> latencies;
    for (int nStep = 0; nStep < 4 * nFiles && (int)latencies.size() < nFiles; ++nStep) {
        size_t nBefore = client.out().size();
        auto t0 = Clock::now();
        DoSearch();
        auto until = Clock::now() + 300ms;
        while (Clock::now() < until) {
            Pump();
            client.wait_for_output("\n", 0ms);
            if (client.out().find("advdata", nBefore) != std::string::npos
                && client.out().find('\n', client.out().find("advdata", nBefore)) != std::string::npos) {
                latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                break;
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        std::printf("no advise data arrived\n%s\n%s\n", client.out().c_str(), client.err().c_str());
        return 1;
    }
    std::printf("step to XTYP_ADVDATA printed by the client, %zu names: median %.0f us, min %.0f us, max %.0f us\n",
                latencies.size(), latencies[latencies.size() / 2], latencies.front(), latencies.back());
    DdeNameService(dwInstID, 0, 0, DNS_UNREGISTER);
    CleanupTopicsAndItems();
    DdeUninitialize(dwInstID);
    return 0;
}
