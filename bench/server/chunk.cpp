// The chunk search over a real text corpus (the files under /usr/include, or the folder given),
// cut into the server's 16384-byte zero-terminated chunks, for 1 and for 8 registered texts;
// against `LC_ALL=C grep -c -i -F` over the same bytes, in the same run.
#include "ferretsv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stand-ins for what the server's other modules would define; the harness calls only lstristr.
HINSTANCE hInst;
char szAppName[] = "Ferret Server";
char szString[768];
const int cbString = sizeof(szString);
HWND hWndMaster;
DWORD dwInstID;
CONVCONTEXT ccInfo;
HSZ hszSearchTopic, hszFindItem;
LPSTR lpszFileContents;

static double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Searches every chunk for every text as SearchChunk does; returns the occurrences.
static long SearchAll(const std::vector<std::string>& chunks, const std::vector<const char*>& texts)
{
    long nFound = 0;
    for (const std::string& chunk : chunks)
        for (const char* text : texts)
            for (LPCSTR lpsz = chunk.c_str(); (lpsz = lstristr(lpsz, text)) != NULL; ++lpsz)
                ++nFound;
    return nFound;
}

static double TimeGrep(const std::string& corpusFile, const std::vector<const char*>& texts, std::string& out)
{
    std::string cmd = "LC_ALL=C grep -c -i -F";
    for (const char* t : texts)
        cmd += std::string(" -e '") + t + "'";
    cmd += " '" + corpusFile + "'";
    auto t0 = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (p) {
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        buf[n] = 0;
        pclose(p);
    }
    auto t1 = Clock::now();
    out = buf;
    while (!out.empty() && (out.back() == '\n'))
        out.pop_back();
    return Seconds(t1 - t0);
}

int main(int argc, char** argv)
{
    fs::path root = argc > 1 ? argv[1] : "/usr/include";
    std::vector<std::string> chunks;
    std::string corpus;
    for (auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        corpus += bytes;
        for (size_t off = 0; off < bytes.size(); off += CHUNKSIZE)
            chunks.push_back(bytes.substr(off, CHUNKSIZE));
    }
    std::string corpusFile = (fs::temp_directory_path() / ("ferret_corpus_" + std::to_string(getpid()))).string();
    std::ofstream(corpusFile, std::ios::binary) << corpus;
    double mb = corpus.size() / 1e6;
    std::printf("corpus: %s, %.1f MB in %zu chunks\n", root.c_str(), mb, chunks.size());

    std::vector<std::vector<const char*>> sets = {
        {"pthread_mutex"},
        {"pthread_mutex", "INCLUDE", "typedef", "Struct", "extern", "__attribute__", "unsigned", "#define"},
    };
    for (auto& texts : sets) {
        std::string grepOut;
        TimeGrep(corpusFile, texts, grepOut); // warm the page cache
        double best = 1e9, bestGrep = 1e9;
        long nFound = 0;
        for (int run = 0; run < 5; ++run) {
            auto t0 = Clock::now();
            nFound = SearchAll(chunks, texts);
            best = std::min(best, Seconds(Clock::now() - t0));
            bestGrep = std::min(bestGrep, TimeGrep(corpusFile, texts, grepOut));
        }
        std::printf("%zu text(s): lstristr %.0f MB/s (%ld occurrences); grep -c -i -F %.0f MB/s (%s lines); ratio %.2f\n",
                    texts.size(), mb / best, nFound, mb / bestGrep, grepOut.c_str(), bestGrep / best);
    }
    std::remove(corpusFile.c_str());
    return 0;
}
