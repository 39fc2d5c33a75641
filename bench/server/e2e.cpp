// End to end, unpaced: the real ferretsv /fast against `rg -l -i -F` (its default threads),
// `rg -j1` and `grep -r -l -i -F`, over the same flat folders, interleaved in one run. Each row
// is timed two ways: by a client of our own, from the acknowledgement of the last Find poke to
// the last name, and as a user's command, from the start of `dde run` to the last name it prints.
// Run bench/server/setup first.
//
//   bench_ferret_e2e [--trials N] [--rows LIST] [--wrap "CMD ARGS"] [FOLDER]
//
// FOLDER is copied flat (default /usr/include): "H1000" holds its first 1,000 files, "HALL" all
// of them, and "SMALL" 50,000 small files cut from their text. Rows are FOLDER:TEXTS with TEXTS
// one of rare (a marker written once into the last file of the walk, as dosdir lists it, so its
// one name arrives when the whole folder has been read), include, or common8 (eight common
// texts); --rows picks some, e.g. "HALL:rare,SMALL:common8". --wrap starts the server under a
// tool (strace -c -f -o FILE, or perf record -g -o FILE) for one trial of each row; what the
// tool writes is its own. The names the server sends are checked against a count of our own by
// the same chunk rules. WIN16_BIN_DIR names the folder of ferretsv, dde and dosdir.
#include <windows.h>
#include <ddeml.h>

#include "ferretsv.h"
#include "win16/core/EventLoop.h"
#include "win16/testing/TempPrefix.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using win16::EventLoop;
using win16::testing::Child;
using win16::testing::program;

namespace {

const char kRare[] = "ferret_e2e_marker";
const std::map<std::string, std::vector<std::string>> kTextSets = {
    {"rare", {kRare}},
    {"include", {"include"}},
    {"common8", {"include", "define", "struct", "const", "return", "int", "void", "char"}},
};

long s_names;
Clock::time_point s_last;

HDDEDATA CALLBACK ClientCallback(UINT wType, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD)
{
    if (wType != XTYP_ADVDATA)
        return 0;
    ++s_names;
    s_last = Clock::now();
    return (HDDEDATA)DDE_FACK;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A command's wall time to its end, and the lines it printed.
double TimeCommand(const std::string& cmd, long& lines)
{
    auto t0 = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    lines = 0;
    char line[4096];
    while (p && fgets(line, sizeof line, p))
        ++lines;
    if (p)
        pclose(p);
    return Seconds(Clock::now() - t0);
}

// `dde run` with a script: the time from its start to the last name it printed.
double TimeDdeRun(const fs::path& script, long& names)
{
    std::string cmd = Quote(program("dde").string()) + " run 'Ferret Server' Search < " + Quote(script.string());
    auto t0 = Clock::now();
    auto last = t0;
    FILE* p = popen(cmd.c_str(), "r");
    names = 0;
    char line[4096];
    while (p && fgets(line, sizeof line, p))
        if (std::strncmp(line, "advdata ", 8) == 0) {
            ++names;
            last = Clock::now();
        }
    if (p)
        pclose(p);
    return Seconds(last - t0);
}

// The names the server owes for the texts over a folder: every occurrence in every chunk of
// CHUNKSIZE bytes, by the chunk engine's rules.
long ExpectedNames(const fs::path& dir, const std::vector<std::string>& texts)
{
    std::vector<LPCSTR> lp;
    for (auto& t : texts)
        lp.push_back(t.c_str());
    std::vector<DWORD> counts(texts.size());
    std::vector<char> bytes(CHUNKSIZE);
    long total = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        while (in.read(bytes.data(), CHUNKSIZE) || in.gcount() > 0) {
            CountTextsInChunk(bytes.data(), (UINT)in.gcount(), lp.data(), (int)lp.size(), counts.data());
            for (DWORD c : counts)
                total += (long)c;
            if (in.gcount() < CHUNKSIZE)
                break;
        }
    }
    return total;
}

struct Folder {
    std::string dos;
    size_t files = 0;
    uintmax_t bytes = 0;
};

struct Row {
    std::string folder, set;
};

} // namespace

int main(int argc, char** argv)
{
    fs::path source = "/usr/include";
    int trials = 5;
    std::string rowsWanted, wrap;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--trials" && i + 1 < argc)
            trials = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rows" && i + 1 < argc)
            rowsWanted = argv[++i];
        else if (a == "--wrap" && i + 1 < argc)
            wrap = argv[++i];
        else if (!a.empty() && a[0] != '-')
            source = a;
        else {
            std::fprintf(stderr, "usage: bench_ferret_e2e [--trials N] [--rows LIST] [--wrap CMD] [FOLDER]\n");
            return 2;
        }
    }
    std::vector<fs::path> sources;
    for (auto& e : fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file() && !e.is_symlink())
            sources.push_back(e.path());
    std::sort(sources.begin(), sources.end());
    if (sources.empty()) {
        std::fprintf(stderr, "no files under %s\n", source.c_str());
        return 1;
    }

    win16::testing::TempPrefix prefix;
    fs::path drive = prefix.scratch("drive");
    std::vector<std::string> names;
    fs::create_directories(drive / "HALL");
    for (size_t i = 0; i < sources.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%05zu.H", i);
        names.push_back(name);
        fs::copy_file(sources[i], drive / "HALL" / name);
    }
    fs::create_directories(drive / "H1000");
    for (size_t i = 0; i < names.size() && i < 1000; ++i)
        fs::create_hard_link(drive / "HALL" / names[i], drive / "H1000" / names[i]);
    {
        // 50,000 files of about 2 KB, cut from the headers' text in turn.
        fs::create_directories(drive / "SMALL");
        std::string text;
        for (size_t i = 0; i < sources.size() && text.size() < (8u << 20); ++i) {
            std::ifstream in(sources[i], std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        size_t at = 0;
        for (int i = 0; i < 50000; ++i) {
            size_t len = 1600 + (size_t)(i * 7919 % 1040);
            if (at + len > text.size())
                at = 0;
            char name[32];
            std::snprintf(name, sizeof name, "S%05d.H", i);
            std::ofstream(drive / "SMALL" / name, std::ios::binary) << text.substr(at, len);
            at += len;
        }
    }
    std::vector<Folder> folders = {{"H1000"}, {"HALL"}, {"SMALL"}};

    setenv("WIN16_DRIVES", ("C=" + drive.string()).c_str(), 1);
    setenv("WIN16_UI", "headless", 1);
    for (auto& f : folders) {
        // The last file of the walk gets a copy of its own with the marker, clear of a chunk's end.
        auto listing = win16::testing::run(program("dosdir"), {"C:\\" + f.dos + "\\*.*"}, "", 60s);
        std::string last;
        for (size_t pos = 0; pos < listing.out.size();) {
            size_t end = listing.out.find('\n', pos);
            std::string line = listing.out.substr(pos, end - pos);
            if ((line.rfind("F", 0) == 0 || line.rfind("S", 0) == 0) && line.find(".H") != std::string::npos)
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
            << std::string(room < sizeof kRare + 2 ? room : 0, '\n') << "\n" << kRare << "\n";
        for (auto& e : fs::directory_iterator(drive / f.dos)) {
            f.bytes += e.file_size();
            ++f.files;
        }
    }

    std::vector<Row> rows;
    for (auto& f : folders)
        for (const char* set : {"rare", "include", "common8"})
            if (rowsWanted.empty() || ("," + rowsWanted + ",").find("," + f.dos + ":" + set + ",") != std::string::npos)
                rows.push_back({f.dos, set});

    std::vector<std::string> serverArgs = {"/fast"};
    fs::path serverExe = program("ferretsv");
    if (!wrap.empty()) {
        std::istringstream words(wrap);
        std::vector<std::string> w;
        for (std::string s; words >> s;)
            w.push_back(s);
        serverExe = w[0].find('/') == std::string::npos ? "/usr/bin/" + w[0] : w[0];
        serverArgs.assign(w.begin() + 1, w.end());
        serverArgs.push_back(program("ferretsv").string());
        serverArgs.push_back("/fast");
        trials = 1;
    }
    Child server(serverExe, serverArgs);
    DWORD idInst = 0;
    if (DdeInitialize(&idInst, ClientCallback, APPCMD_CLIENTONLY, 0) != 0)
        return 1;
    HSZ hszService = DdeCreateStringHandle(idInst, "Ferret Server", CP_WINANSI);
    HSZ hszTopic = DdeCreateStringHandle(idInst, "Search", CP_WINANSI);
    HSZ hszConfigure = DdeCreateStringHandle(idInst, "Configure", CP_WINANSI);
    HSZ hszFind = DdeCreateStringHandle(idInst, "Find", CP_WINANSI);
    HCONV hConv = 0;
    for (int i = 0; i < 400 && !hConv; ++i) {
        hConv = DdeConnect(idInst, hszService, hszTopic, NULL);
        if (!hConv)
            std::this_thread::sleep_for(50ms);
    }
    if (!hConv) {
        std::fprintf(stderr, "ferretsv did not come up\n");
        return 1;
    }
    auto poke = [&](HSZ hszItem, const std::string& text, DWORD timeout) {
        DWORD dwResult = 0;
        return DdeClientTransaction((LPVOID)text.c_str(), DWORD(text.size() + 1), hConv, hszItem, CF_TEXT, XTYP_POKE,
                                    timeout, &dwResult) != 0;
    };
    DWORD dwResult = 0;
    DdeClientTransaction(NULL, 0, hConv, hszFind, CF_TEXT, XTYP_ADVSTART, 10000, &dwResult);

    std::printf("ferretsv /fast against rg -l -i -F, rg -j1 -l -i -F and grep -r -l -i -F; median of %d interleaved "
                "trials, ms; ratio = ferretsv / peer\n",
                trials);
    std::printf("%-6s %-8s %6s %6s %8s | %8s %8s | %8s %8s %8s | %6s %6s %6s %6s\n", "folder", "texts", "files", "MB",
                "names", "client", "dde run", "rg", "rg -j1", "grep", "c/rg", "d/rg", "c/rgj1", "c/grep");
    for (auto& row : rows) {
        const Folder& f = *std::find_if(folders.begin(), folders.end(), [&](auto& x) { return x.dos == row.folder; });
        const auto& texts = kTextSets.at(row.set);
        std::string dir = (drive / f.dos).string();
        long expected = ExpectedNames(drive / f.dos, texts);
        std::string rgTexts;
        for (auto& t : texts)
            rgTexts += " -e " + Quote(t);
        fs::path script = prefix.scratch("scripts") / (row.folder + "-" + row.set);
        {
            std::ofstream s(script);
            s << "poke Configure 0 0 C:\\" << f.dos << "\nadvstart Find\n";
            for (auto& t : texts)
                s << "poke Find " << t << "\n";
            s << "wait " << expected << " " << (texts.size() > 1 ? 5 : 600) << "\n";
        }
        std::vector<double> tClient, tDde, tRg, tRg1, tGrep;
        long gotClient = 0, gotDde = 0, rgLines = 0, rg1Lines = 0, grepLines = 0;
        for (int trial = 0; trial < trials; ++trial) {
            if (!poke(hszConfigure, "0 0 C:\\" + f.dos, 60000))
                return 1;
            s_names = 0;
            // The texts go out together, so that all of them join the pass from its first file.
            for (size_t i = 0; i + 1 < texts.size(); ++i)
                if (!poke(hszFind, texts[i], TIMEOUT_ASYNC))
                    return 1;
            if (!poke(hszFind, texts.back(), 60000))
                return 1;
            auto t0 = Clock::now();
            auto deadline = t0 + 600s;
            // Done at the count owed, or when nothing more came for a second (texts that joined late).
            while (s_names < expected && Clock::now() < deadline
                   && !(s_names && Clock::now() - s_last > 1s))
                EventLoop::current().pump(EventLoop::Mode::WaitForEvents, 100ms);
            gotClient = s_names;
            tClient.push_back(Seconds(s_last - t0));
            if (!wrap.empty())
                break;
            tDde.push_back(TimeDdeRun(script, gotDde));
            tRg.push_back(TimeCommand("rg -l -i -F" + rgTexts + " " + Quote(dir) + " 2>/dev/null", rgLines));
            tRg1.push_back(TimeCommand("rg -j1 -l -i -F" + rgTexts + " " + Quote(dir) + " 2>/dev/null", rg1Lines));
            std::string grepTexts;
            for (auto& t : texts)
                grepTexts += " -e " + Quote(t);
            tGrep.push_back(TimeCommand("grep -r -l -i -F" + grepTexts + " " + Quote(dir) + " 2>/dev/null", grepLines));
        }
        double c = Median(tClient) * 1e3, d = Median(tDde) * 1e3, r = Median(tRg) * 1e3, r1 = Median(tRg1) * 1e3,
               g = Median(tGrep) * 1e3;
        std::printf("%-6s %-8s %6zu %6.0f %8ld | %8.1f %8.1f | %8.1f %8.1f %8.1f | %6.2f %6.2f %6.2f %6.2f", f.dos.c_str(),
                    row.set.c_str(), f.files, double(f.bytes) / 1e6, expected, c, d, r, r1, g, r ? c / r : 0,
                    r ? d / r : 0, r1 ? c / r1 : 0, g ? c / g : 0);
        if (gotClient != expected)
            std::printf("  (client got %ld names)", gotClient);
        if (wrap.empty() && gotDde != expected)
            std::printf("  (dde run got %ld names: texts poked one by one join the running pass)", gotDde);
        if (wrap.empty() && row.set == "rare" && (rgLines != 1 || grepLines != 1))
            std::printf("  (rg or grep did not name exactly one file)");
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("rg and grep list files (-l); ferretsv sends a name for every occurrence in every chunk.\n");

    DdeDisconnect(hConv);
    for (HSZ hsz : {hszService, hszTopic, hszConfigure, hszFind})
        DdeFreeStringHandle(idInst, hsz);
    DdeUninitialize(idInst);
    if (!wrap.empty()) {
        // The server ends; the tool around it then writes what it gathered and ends too.
        std::ifstream children("/proc/" + std::to_string(server.pid()) + "/task/" + std::to_string(server.pid())
                               + "/children");
        for (pid_t pid; children >> pid;)
            ::kill(pid, SIGTERM);
    } else {
        server.kill(SIGTERM);
    }
    server.wait(60s);
    return 0;
}
