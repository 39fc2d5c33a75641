// End to end, unpaced: the real ferretsv /fast on a drive holding a flat copy of /usr/include
// (or the folder given), from the acknowledgement of the Find poke to the last name, for a rare
// text, at 10, 100, 1,000 and all files; against `rg -l -i -F` (its default threads) and
// `grep -r -l -i -F` over the same folders, in the same run. Run bench/server/setup first.
//
//   bench_ferret_e2e [FOLDER]     (WIN16_BIN_DIR names the folder of ferretsv and dosdir)
//
// The server walks one directory, so the files are copied side by side under 8.3 names. The
// text is written once into the last file of each folder's walk (as dosdir lists it), so its
// one name arrives when the whole folder has been read; every byte of every file is searched.
#include <windows.h>
#include <ddeml.h>

#include "win16/core/EventLoop.h"
#include "win16/testing/TempPrefix.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using win16::EventLoop;
using win16::testing::Child;
using win16::testing::program;

static const char kText[] = "ferret_e2e_marker";
static long s_names;
static Clock::time_point s_last;

static HDDEDATA CALLBACK ClientCallback(UINT wType, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD)
{
    if (wType != XTYP_ADVDATA)
        return 0;
    ++s_names;
    s_last = Clock::now();
    return (HDDEDATA)DDE_FACK;
}

static double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

static double TimeCommand(const std::string& cmd, int& lines)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        FILE* p = popen(cmd.c_str(), "r");
        lines = 0;
        char line[4096];
        while (p && fgets(line, sizeof line, p))
            ++lines;
        if (p)
            pclose(p);
        best = std::min(best, Seconds(Clock::now() - t0));
    }
    return best;
}

int main(int argc, char** argv)
{
    fs::path source = argc > 1 ? argv[1] : "/usr/include";
    std::vector<fs::path> sources;
    for (auto& e : fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file() && !e.is_symlink())
            sources.push_back(e.path());
    std::sort(sources.begin(), sources.end());

    win16::testing::TempPrefix prefix;
    fs::path drive = prefix.scratch("drive");
    fs::path all = drive / "DALL";
    fs::create_directories(all);
    std::vector<std::string> names;
    for (size_t i = 0; i < sources.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%05zu.H", i);
        names.push_back(name);
        fs::copy_file(sources[i], all / name);
    }
    struct Folder {
        std::string dos;
        size_t files;
        uintmax_t bytes = 0;
    };
    std::vector<Folder> folders;
    for (size_t n : {size_t(10), size_t(100), size_t(1000)}) {
        if (n >= names.size())
            break;
        std::string dir = "D" + std::to_string(n);
        fs::create_directories(drive / dir);
        for (size_t i = 0; i < n; ++i)
            fs::create_hard_link(all / names[i], drive / dir / names[i]);
        folders.push_back({dir, n});
    }
    folders.push_back({"DALL", names.size()});

    setenv("WIN16_DRIVES", ("C=" + drive.string()).c_str(), 1);
    setenv("WIN16_UI", "headless", 1);
    for (auto& f : folders) {
        // The last file of the walk gets a copy of its own with the text, clear of a chunk's end.
        auto listing = win16::testing::run(program("dosdir"), {"C:\\" + f.dos + "\\*.*"}, "", 60s);
        std::string last;
        for (size_t pos = 0; pos < listing.out.size();) {
            size_t end = listing.out.find('\n', pos);
            std::string line = listing.out.substr(pos, end - pos);
            if (line.rfind("F", 0) == 0 && line.find(".H") != std::string::npos)
                last = line.substr(0, line.find(' '));
            pos = end == std::string::npos ? listing.out.size() : end + 1;
        }
        if (last.empty()) {
            std::fprintf(stderr, "dosdir listed nothing in C:\\%s: %s\n", f.dos.c_str(), listing.err.c_str());
            return 1;
        }
        fs::path host = drive / f.dos / last;
        fs::path copy = host.string() + ".tmp";
        fs::copy_file(host, copy);
        fs::remove(host);
        fs::rename(copy, host);
        uintmax_t size = fs::file_size(host);
        size_t room = 16384 - size % 16384;
        std::ofstream(host, std::ios::binary | std::ios::app)
            << std::string(room < sizeof kText + 2 ? room : 0, '\n') << "\n" << kText << "\n";
        for (auto& e : fs::directory_iterator(drive / f.dos))
            f.bytes += e.file_size();
    }

    Child server(program("ferretsv"), {"/fast"});
    DWORD idInst = 0;
    if (DdeInitialize(&idInst, ClientCallback, APPCMD_CLIENTONLY, 0) != 0)
        return 1;
    HSZ hszService = DdeCreateStringHandle(idInst, "Ferret Server", CP_WINANSI);
    HSZ hszTopic = DdeCreateStringHandle(idInst, "Search", CP_WINANSI);
    HSZ hszConfigure = DdeCreateStringHandle(idInst, "Configure", CP_WINANSI);
    HSZ hszFind = DdeCreateStringHandle(idInst, "Find", CP_WINANSI);
    HCONV hConv = 0;
    for (int i = 0; i < 200 && !hConv; ++i) {
        hConv = DdeConnect(idInst, hszService, hszTopic, NULL);
        if (!hConv)
            std::this_thread::sleep_for(50ms);
    }
    if (!hConv) {
        std::fprintf(stderr, "ferretsv did not come up\n");
        return 1;
    }
    auto poke = [&](HSZ hszItem, const std::string& text) {
        DWORD dwResult = 0;
        return DdeClientTransaction((LPVOID)text.c_str(), DWORD(text.size() + 1), hConv, hszItem, CF_TEXT, XTYP_POKE,
                                    60000, &dwResult) != 0;
    };
    DWORD dwResult = 0;
    DdeClientTransaction(NULL, 0, hConv, hszFind, CF_TEXT, XTYP_ADVSTART, 10000, &dwResult);

    std::printf("ferretsv /fast, from the Find poke's acknowledgement to the last name; text '%s'\n", kText);
    std::printf("%6s %9s %12s %9s | %10s %7s | %10s %7s\n", "files", "MB", "ferretsv ms", "MB/s", "rg ms", "ratio",
                "grep ms", "ratio");
    for (auto& f : folders) {
        double best = 1e9;
        for (int trial = 0; trial < 3; ++trial) {
            if (!poke(hszConfigure, "0 0 C:\\" + f.dos))
                return 1;
            s_names = 0;
            if (!poke(hszFind, kText))
                return 1;
            auto t0 = Clock::now();
            auto deadline = t0 + 600s;
            while (s_names < 1 && Clock::now() < deadline)
                EventLoop::current().pump(EventLoop::Mode::WaitForEvents, 100ms);
            if (s_names < 1) {
                std::fprintf(stderr, "no name from C:\\%s\n", f.dos.c_str());
                return 1;
            }
            best = std::min(best, Seconds(s_last - t0));
        }
        std::string dir = (drive / f.dos).string();
        int rgLines = 0, grepLines = 0;
        std::string rg = std::string("rg -l -i -F ") + kText + " " + dir;
        std::string grep = std::string("grep -r -l -i -F ") + kText + " " + dir;
        double tRg = TimeCommand(rg + " 2>/dev/null", rgLines);
        double tGrep = TimeCommand(grep + " 2>/dev/null", grepLines);
        double mb = double(f.bytes) / 1e6;
        std::printf("%6zu %9.1f %12.1f %9.0f | %10.1f %7.2f | %10.1f %7.2f%s\n", f.files, mb, best * 1e3, mb / best,
                    tRg * 1e3, best / tRg, tGrep * 1e3, best / tGrep,
                    rgLines == 1 && grepLines == 1 ? "" : "  (rg or grep did not name exactly one file)");
    }
    std::printf("compared: rg -l -i -F %s DIR; grep -r -l -i -F %s DIR (best of 3 each; ratio = ferretsv / peer)\n",
                kText, kText);

    // What stands under the server's figure: opening, reading and closing each file through the
    // DOS layer (share modes and all), on one thread, against the host's own calls.
    {
        const Folder& f = folders.back();
        std::vector<char> bytes(1 << 20);
        auto t0 = Clock::now();
        for (auto& name : names) {
            std::string dos = "C:\\" + f.dos + "\\" + name;
            OFSTRUCT of;
            HFILE h = OpenFile(dos.c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
            if (h == HFILE_ERROR)
                continue;
            _hread(h, bytes.data(), LONG(bytes.size()));
            _lclose(h);
        }
        double tDos = Seconds(Clock::now() - t0);
        t0 = Clock::now();
        for (auto& name : names) {
            FILE* fp = std::fopen((drive / f.dos / name).c_str(), "rb");
            if (!fp)
                continue;
            while (std::fread(bytes.data(), 1, bytes.size(), fp) == bytes.size()) {
            }
            std::fclose(fp);
        }
        double tHost = Seconds(Clock::now() - t0);
        std::printf("open, read and close of the %zu files, one thread: OpenFile/_hread/_lclose %.1f ms (%.0f us a "
                    "file), fopen/fread/fclose %.1f ms\n",
                    names.size(), tDos * 1e3, tDos * 1e6 / double(names.size()), tHost * 1e3);
    }

    DdeDisconnect(hConv);
    for (HSZ hsz : {hszService, hszTopic, hszConfigure, hszFind})
        DdeFreeStringHandle(idInst, hsz);
    DdeUninitialize(idInst);
    server.kill(15);
    server.wait(10s);
    return 0;
}
