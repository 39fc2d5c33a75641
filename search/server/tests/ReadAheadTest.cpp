// The read-ahead ring under stress: files queued and taken at random paces, waits that run out,
// resets and stops in the middle, and texts, limits and contents that change between passes.
// Every file taken is checked against what the test reads and counts itself: its name in the
// order queued, its bytes, and the counts of every chunk.
#include "SearchFixture.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Queued {
    int nFile;
    LONG lSizeKnown;
};

TEST_F(SearchTest, ReadAheadHandsBackEveryFileInOrderWithItsCounts)
{
    constexpr int kFiles = 160;
    const std::vector<std::string> pool = {"needle", "ee", "a", "NEED", "le n", "xyz", "q", "zZ", "e"};
    const DWORD limits[] = {1UL << 20, CHUNKSIZE, 20000, 2 * CHUNKSIZE};
    const size_t sizes[] = {0, 1, 100, CHUNKSIZE - 1, CHUNKSIZE, CHUNKSIZE + 1, 40000, 3 * CHUNKSIZE};
    static const char kAlphabet[] = "needle NEEDLE xyz q zZ a\n\0";
    std::mt19937 rng(20261225);
    std::vector<std::string> contents(kFiles);
    auto name = [&](int i) { return dos("R" + std::to_string(i) + ".BIN"); };

    auto deadline = std::chrono::steady_clock::now() + 5s;
    long nChecked = 0, nDropped = 0;
    int nPass = 0;
    for (; nPass < 300 && std::chrono::steady_clock::now() < deadline; ++nPass) {
        // A third of the files change between passes (every file the first time).
        for (int i = 0; i < kFiles; ++i) {
            if (nPass && rng() % 3)
                continue;
            size_t size = rng() % 4 ? sizes[rng() % std::size(sizes)] : rng() % 70000;
            std::string bytes(size, ' ');
            for (auto& c : bytes)
                c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
            contents[i] = bytes;
            write("R" + std::to_string(i) + ".BIN", bytes);
        }
        int nTexts = 1 + (int)(rng() % MAXSEARCHSTRINGS);
        std::vector<std::string> texts;
        std::vector<LPCSTR> lpszTexts;
        for (int k = 0; k < nTexts; ++k)
            texts.push_back(pool[rng() % pool.size()]);
        for (auto& t : texts)
            lpszTexts.push_back(t.c_str());
        DWORD dwLimit = limits[rng() % std::size(limits)];
        SetReadAheadLimit(dwLimit);
        DWORD dwTextsId = 1000 + (DWORD)nPass;

        int nNext = 0;
        std::deque<Queued> queued;
        auto lastTaken = std::chrono::steady_clock::now();
        while (nNext < kFiles || !queued.empty()) {
            ASSERT_LT(std::chrono::steady_clock::now() - lastTaken, 10s) << "a file queued never came back";
            for (int n = (int)(rng() % 10); n > 0 && nNext < kFiles; --n) {
                // What the walk knows of the size: right, unknown, or out of date.
                LONG lSize = (LONG)contents[nNext].size();
                LONG lKnown = rng() % 4 == 0 ? -1 : rng() % 4 == 0 ? (rng() % 2 ? lSize / 2 : lSize + 5000) : lSize;
                if (!ReadAheadQueue(name(nNext).c_str(), lKnown, lpszTexts.data(), nTexts, dwTextsId))
                    break;
                queued.push_back({nNext++, lKnown});
            }
            ASSERT_EQ(ReadAheadCount(), (int)queued.size());
            unsigned uEvent = rng() % 40;
            if (uEvent < 3 || (uEvent == 3 && !queued.empty())) {
                if (uEvent == 3)
                    ReadAheadStop();
                else
                    ReadAheadReset();
                nDropped += (long)queued.size();
                // The dropped files are queued again at once, while some may still be read.
                if (!queued.empty())
                    nNext = queued.front().nFile;
                queued.clear();
                lastTaken = std::chrono::steady_clock::now();
                ASSERT_EQ(ReadAheadCount(), 0);
                while (nNext < kFiles && ReadAheadQueue(name(nNext).c_str(), (LONG)contents[nNext].size(),
                                                        lpszTexts.data(), nTexts, dwTextsId))
                    queued.push_back({nNext, (LONG)contents[nNext].size()}), ++nNext;
                continue;
            }
            READAHEAD r;
            if (queued.empty() || !ReadAheadTake(&r, rng() % 3 ? 200 : 0))
                continue;
            Queued q = queued.front();
            queued.pop_front();
            lastTaken = std::chrono::steady_clock::now();
            const std::string& bytes = contents[q.nFile];
            ASSERT_EQ(std::string(r.szFileName), name(q.nFile)) << "pass " << nPass;
            ASSERT_EQ(r.wErrCode, 0);
            ASSERT_FALSE(r.bReadFailed);
            ASSERT_EQ(r.dwTextsId, dwTextsId);
            ASSERT_EQ(r.nTexts, nTexts);
            ASSERT_LE(r.dwSize, bytes.size());
            ASSERT_LE(r.dwSize, dwLimit);
            ASSERT_EQ(std::string(r.lpData, r.dwSize), bytes.substr(0, r.dwSize)) << name(q.nFile) << " pass " << nPass;
            if (r.bWhole) {
                ASSERT_EQ(r.dwSize, bytes.size());
            } else { // what is left goes on from a chunk's start, or from the limit
                ASSERT_TRUE(r.dwSize % CHUNKSIZE == 0 || r.dwSize == dwLimit) << r.dwSize;
            }
            if ((q.lSizeKnown < 0 || (size_t)q.lSizeKnown >= bytes.size()) && bytes.size() < dwLimit) {
                ASSERT_TRUE(r.bWhole) << name(q.nFile);
            }
            for (DWORD dwAt = 0; dwAt < r.dwSize; dwAt += CHUNKSIZE) {
                DWORD dwCounts[MAXSEARCHSTRINGS];
                UINT cb = (UINT)std::min<DWORD>(CHUNKSIZE, r.dwSize - dwAt);
                CountTextsInChunk(bytes.data() + dwAt, cb, lpszTexts.data(), nTexts, dwCounts);
                for (int k = 0; k < nTexts; ++k)
                    ASSERT_EQ(r.lpdwCounts[dwAt / CHUNKSIZE * nTexts + k], dwCounts[k])
                        << name(q.nFile) << " chunk " << dwAt / CHUNKSIZE << " text " << texts[k];
            }
            ++nChecked;
        }
    }
    ReadAheadReset();
    SetReadAheadLimit(1UL << 20);
    EXPECT_GT(nChecked, 0);
    RecordProperty("passes", nPass);
    RecordProperty("checked", (int)nChecked);
    RecordProperty("dropped", (int)nDropped);
}

// A file that cannot be opened comes back in its place with the reason, the rest around it.
TEST_F(SearchTest, ReadAheadGivesTheErrorOfAFileThatIsGone)
{
    write("A.TXT", "needle");
    write("C.TXT", "needle needle");
    LPCSTR lpszText = "needle";
    ASSERT_TRUE(ReadAheadQueue(dos("A.TXT").c_str(), 6, &lpszText, 1, 7));
    ASSERT_TRUE(ReadAheadQueue(dos("B.TXT").c_str(), 6, &lpszText, 1, 7));
    ASSERT_TRUE(ReadAheadQueue(dos("C.TXT").c_str(), -1, &lpszText, 1, 7));
    READAHEAD r;
    ASSERT_TRUE(ReadAheadTake(&r, 5000));
    EXPECT_EQ(std::string(r.szFileName), dos("A.TXT"));
    EXPECT_EQ(r.lpdwCounts[0], 1u);
    ASSERT_TRUE(ReadAheadTake(&r, 5000));
    EXPECT_EQ(std::string(r.szFileName), dos("B.TXT"));
    EXPECT_EQ(r.wErrCode, 2); // file not found
    ASSERT_TRUE(ReadAheadTake(&r, 5000));
    EXPECT_EQ(std::string(r.szFileName), dos("C.TXT"));
    EXPECT_TRUE(r.bWhole);
    EXPECT_EQ(r.lpdwCounts[0], 2u);
    EXPECT_FALSE(ReadAheadTake(&r, 0));
}

// A program that ends while the helpers still read (exit() from a second signal, a test that
// returns with files queued) ends cleanly, and makes nothing in its current directory: what the
// helpers' opens use is there until they have stopped. Each ending is a process of its own, as
// a program is: a death test, run again from its start in a fresh process, which ends in the
// directory made for it.
constexpr const char* kEndingDir = "FERRETSV_TEST_ENDING_DIR";

TEST_F(SearchTest, EndingWhileTheHelpersReadLeavesNothingBehind)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process that runs an ending sees the directory its parent made.
    if (!getenv(kEndingDir)) {
        std::filesystem::path made = drive_c().parent_path() / ("cwd-" + m_folder);
        std::filesystem::create_directories(made);
        setenv(kEndingDir, made.c_str(), 1);
    }
    std::string dir = getenv(kEndingDir);
    // bTakeFirst: once the first file is done; else before any helper has finished a file, while
    // they are in their first opens.
    auto end_while_the_helpers_read = [&](bool bTakeFirst) {
        constexpr int kFiles = 32;
        for (int i = 0; i < kFiles; ++i)
            write("E" + std::to_string(i) + ".TXT", std::string(100000, 'x'));
        if (chdir(dir.c_str()) != 0)
            std::_Exit(2);
        LPCSTR lpszText = "needle";
        for (int i = 0; i < kFiles; ++i)
            ReadAheadQueue(dos("E" + std::to_string(i) + ".TXT").c_str(), -1, &lpszText, 1, 1);
        READAHEAD r;
        if (!bTakeFirst)
            ReadAheadAnnounce();
        else if (!ReadAheadTake(&r, 10000)) // the helpers are at work on the others
            std::_Exit(3);
        std::exit(0);
    };
    // The ending before any file is done crashes only in some runs: it gets more of them.
    for (bool bTakeFirst : {true, false})
        for (int round = 0; round < (bTakeFirst ? 10 : 40); ++round)
            EXPECT_EXIT(end_while_the_helpers_read(bTakeFirst), ::testing::ExitedWithCode(0), "")
                << "round " << round << (bTakeFirst ? ", after the first file" : ", before any file is done");
    unsetenv(kEndingDir);
    std::string left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        left += e.path().filename().string() + " ";
    EXPECT_EQ(left, "") << "made in the current directory";
}

} // namespace

namespace {

// Bytes the program has allocated and not freed.
size_t AllocatedBytes()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

} // namespace

// What the ring keeps once a pass over large files is done stays within what it may hold ahead
// (32 MiB) and a little: each slot keeping a buffer of the read-ahead limit is 256 MiB.
TEST_F(SearchTest, ARingThatReadLargeFilesKeepsNoMoreThanItReadsAhead)
{
    for (int i = 0; i < 20; ++i)
        write("L" + std::to_string(i) + ".BIN", std::string(2 << 20, 'x'));
    LPCSTR lpszText = "needle";
    size_t cbBefore = AllocatedBytes();
    READAHEAD r;
    for (int n = 0; n < 600; ++n) {
        while (!ReadAheadQueue(dos("L" + std::to_string(n % 20) + ".BIN").c_str(), 2 << 20, &lpszText, 1, 1))
            ASSERT_TRUE(ReadAheadTake(&r, 10000));
    }
    while (ReadAheadCount())
        ASSERT_TRUE(ReadAheadTake(&r, 10000));
    ReadAheadReset();
    size_t cbAfter = AllocatedBytes();
    EXPECT_LT((long long)cbAfter - (long long)cbBefore, 48LL << 20)
        << "allocated before " << cbBefore << ", after " << cbAfter;
}
