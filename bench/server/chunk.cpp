// The chunk search over a real text corpus (the files under /usr/include, or the folder given)
// held in memory, cut into the server's 16384-byte zero-terminated chunks: one text, eight common
// texts and eight rare ones, counted by the server's one-pass engine (with each vector unit) and
// by the older one-text-at-a-time lstristr; against a memchr scan of the same buffer (the floor)
// and, in the same run, `rg -c -i -F -j1` and `LC_ALL=C grep -c -i -F`, both over the same bytes
// as one file and over the folder itself. Run bench/server/setup first for ripgrep.
//
//   bench_ferret_chunk [FOLDER]
#include "ferretsv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stand-ins for what the server's other modules would define; the harness calls only the
// search functions.
HINSTANCE hInst;
char szAppName[] = "Ferret Server";
char szString[768];
const int cbString = sizeof(szString);
HWND hWndMaster;
DWORD dwInstID;
CONVCONTEXT ccInfo;
HSZ hszSearchTopic, hszFindItem;
LPSTR lpszFileContents;

struct Chunk {
    const char* data;
    UINT size;
};

static double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The best of five runs, in seconds.
static double Best(const std::function<void()>& run)
{
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        run();
        best = std::min(best, Seconds(Clock::now() - t0));
    }
    return best;
}

static std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command, returns its time and the sum of the counts it printed (the number after
// the last ':' of each line, or the line itself).
static double TimeCommand(const std::string& cmd, long& total)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        FILE* p = popen(cmd.c_str(), "r");
        total = 0;
        char line[8192];
        while (p && fgets(line, sizeof line, p)) {
            const char* colon = std::strrchr(line, ':');
            total += std::atol(colon ? colon + 1 : line);
        }
        if (p)
            pclose(p);
        best = std::min(best, Seconds(Clock::now() - t0));
    }
    return best;
}

int main(int argc, char** argv)
{
    fs::path root = argc > 1 ? argv[1] : "/usr/include";
    std::vector<std::string> files;
    size_t cbTotal = 0;
    for (auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file() || e.is_symlink())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        files.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        cbTotal += files.back().size();
    }
    // One buffer as the server's reads would leave it: each chunk followed by its zero byte.
    std::string corpus, buffer;
    std::vector<size_t> offsets;
    for (auto& bytes : files) {
        corpus += bytes;
        for (size_t off = 0; off < bytes.size(); off += CHUNKSIZE) {
            offsets.push_back(buffer.size());
            buffer.append(bytes, off, CHUNKSIZE);
            buffer.push_back('\0');
        }
    }
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < offsets.size(); ++i) {
        size_t end = i + 1 < offsets.size() ? offsets[i + 1] : buffer.size();
        chunks.push_back({buffer.data() + offsets[i], UINT(end - offsets[i] - 1)});
    }
    std::string corpusFile = (fs::temp_directory_path() / ("ferret_corpus_" + std::to_string(getpid()))).string();
    std::ofstream(corpusFile, std::ios::binary) << corpus;
    double mb = double(cbTotal) / 1e6;
    std::printf("corpus: %s, %zu files, %.1f MB in %zu chunks\n", root.c_str(), files.size(), mb, chunks.size());

    // The floor: one memchr over the same bytes for a byte that is not there.
    int absent = 1;
    while (absent < 256 && std::memchr(corpus.data(), absent, corpus.size()))
        ++absent;
    static const void* (*volatile scan)(const void*, int, size_t) = [](const void* p, int c, size_t n) -> const void* {
        return std::memchr(p, c, n);
    };
    const void* volatile found = nullptr;
    double tMemchr = Best([&] { found = scan(corpus.data(), absent, corpus.size()); });
    (void)found;
    std::printf("memchr over the corpus: %.0f MB/s\n\n", mb / tMemchr);

    struct Set {
        const char* name;
        std::vector<const char*> texts;
    } sets[] = {
        {"1 text", {"pthread_mutex"}},
        {"8 common", {"pthread_mutex", "INCLUDE", "typedef", "Struct", "extern", "__attribute__", "unsigned", "#define"}},
        {"8 rare", {"pthread_mutex", "zlib_inflate", "Qwerty", "ferret", "getaddrinfo_a", "JPEG_LIB", "xyzzy", "OOM_KILL"}},
    };
    const char* unitNames[] = {"plain", "SSE2", "AVX2"};
    int nBestUnit = (SetChunkScanUnit(-1), GetChunkScanUnit());
    for (auto& set : sets) {
        std::printf("%s:", set.name);
        for (const char* t : set.texts)
            std::printf(" %s", t);
        std::printf("\n");
        std::vector<DWORD> counts(set.texts.size());
        long nFound = 0;
        double tEngine = 0;
        for (int unit = 0; unit <= nBestUnit; ++unit) {
            SetChunkScanUnit(unit);
            double t = Best([&] {
                nFound = 0;
                for (const Chunk& c : chunks) {
                    CountTextsInChunk(c.data, c.size, set.texts.data(), int(set.texts.size()), counts.data());
                    for (DWORD n : counts)
                        nFound += long(n);
                }
            });
            std::printf("  one pass, %-5s %7.0f MB/s, %.2f of memchr (%ld occurrences)\n", unitNames[unit], mb / t,
                        tMemchr / t, nFound);
            tEngine = t;
        }
        SetChunkScanUnit(-1);
        long nOld = 0;
        double tOld = Best([&] {
            nOld = 0;
            for (const Chunk& c : chunks)
                for (const char* text : set.texts)
                    for (LPCSTR lpsz = c.data; (lpsz = lstristr(lpsz, text)) != NULL; ++lpsz)
                        ++nOld;
        });
        std::printf("  lstristr per text %7.0f MB/s (%ld occurrences)\n", mb / tOld, nOld);

        std::string patterns;
        for (const char* t : set.texts)
            patterns += " -e " + Quote(t);
        struct Peer {
            std::string cmd;
        } peers[] = {
            {"rg -c -i -F -j1 --no-mmap" + patterns + " " + Quote(corpusFile)},
            {"rg -c -i -F -j1" + patterns + " " + Quote(corpusFile)},
            {"LC_ALL=C grep -c -i -F" + patterns + " " + Quote(corpusFile)},
            {"rg -c -i -F -j1 -uuu" + patterns + " " + Quote(root.string())},
            {"LC_ALL=C grep -r -c -i -F" + patterns + " " + Quote(root.string())},
        };
        for (auto& peer : peers) {
            long lines = 0;
            double t = TimeCommand(peer.cmd + " 2>/dev/null", lines);
            std::printf("  %7.0f MB/s, ours %.2fx (%ld lines): %s\n", mb / t, t / tEngine, lines, peer.cmd.c_str());
        }
        std::printf("\n");
    }
    std::remove(corpusFile.c_str());
    return 0;
}
