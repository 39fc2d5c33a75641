// Bounded stress of what several threads and programs do at once: share modes racing across
// processes, and path lookups while the files change underneath.
#include "DriveFixture.h"
#include "dos.h"
#include "win16/file.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An open's mode: bits 0-1 its access, bits 4-6 its sharing, as OpenFile takes them.
struct Mode {
    UINT style;
    bool reads() const { return (style & 3) != OF_WRITE; }
    bool writes() const { return (style & 3) != OF_READ; }
    bool denies_read() const { return (style & 0x70) == OF_SHARE_EXCLUSIVE || (style & 0x70) == OF_SHARE_DENY_READ; }
    bool denies_write() const
    {
        return (style & 0x70) == OF_SHARE_EXCLUSIVE || (style & 0x70) == OF_SHARE_DENY_WRITE;
    }
};

bool conflict(Mode a, Mode b)
{
    return (a.denies_read() && b.reads()) || (a.denies_write() && b.writes()) || (b.denies_read() && a.reads()) ||
           (b.denies_write() && a.writes());
}

// Held opens, in memory shared by the processes: each thread owns one slot per file and writes
// there its pid and the style it holds (0 for none) after its open succeeded and before it
// closes, so the time a slot shows an open lies within the time the open is held (or until its
// process is killed).
constexpr int kProcesses = 4, kThreads = 2, kFiles = 2, kSlots = kProcesses * kThreads;
struct Board {
    std::atomic<uint64_t> held[kFiles][kSlots];
    std::atomic<int> overlaps;
    std::atomic<int> opened;
    std::atomic<int> refused;
    std::atomic<int> odd_errors;
};

// Whether a process runs: it is not gone, not dead and waiting to be reaped, and not on its way
// out (a killed process gives up its files, and with them its locks, before it is dead).
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return false;
    std::istringstream fields(text.substr(paren + 1));
    std::string state, skip;
    unsigned long flags = 0;
    fields >> state;
    for (int i = 0; i < 5; ++i)
        fields >> skip;
    fields >> flags;
    constexpr unsigned long kExiting = 0x4; // PF_EXITING
    return fields && state != "Z" && state != "X" && !(flags & kExiting);
}

void race(Board* board, int slot, const std::vector<std::string>& paths, const std::vector<UINT>& styles,
          unsigned seed, int rounds)
{
    std::mt19937 rng(seed);
    const uint64_t me = static_cast<uint64_t>(::getpid()) << 16;
    for (int i = 0; i < rounds; ++i) {
        int f = static_cast<int>(rng() % kFiles);
        Mode mine{styles[rng() % styles.size()]};
        OFSTRUCT of{};
        HFILE h = OpenFile(paths[f].c_str(), &of, mine.style);
        if (h == HFILE_ERROR) {
            if (of.nErrCode == 32)
                ++board->refused;
            else
                ++board->odd_errors;
            continue;
        }
        ++board->opened;
        board->held[f][slot].store(me | mine.style);
        for (int other = 0; other < kSlots; ++other) {
            uint64_t held = other == slot ? 0 : board->held[f][other].load();
            UINT style = static_cast<UINT>(held & 0xFFFF);
            // A killed holder's slot stays until it is cleared; its locks went with it.
            if (style && conflict(mine, Mode{style}) && running(static_cast<pid_t>(held >> 16)))
                ++board->overlaps;
        }
        if (rng() % 4 == 0)
            std::this_thread::yield();
        board->held[f][slot].store(0);
        _lclose(h);
    }
}

pid_t start_racer(Board* board, int p, const std::vector<std::string>& paths, const std::vector<UINT>& styles,
                  int rounds, unsigned seed)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60); // bounds a child that would hang
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(race, board, p * kThreads + t, std::cref(paths), std::cref(styles),
                                 seed + static_cast<unsigned>(t), rounds);
        for (auto& t : threads)
            t.join();
        ::_exit(0);
    }
    return pid;
}

// Runs `race` in kProcesses forked processes of kThreads threads each; returns the board. With
// `kills`, for a second a random racer is killed every few milliseconds (whatever it holds, or is
// in the middle of taking) and another takes its place.
Board* run_race(const std::vector<std::string>& paths, const std::vector<UINT>& styles, int rounds,
                bool kills = false)
{
    void* mem = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    Board* board = new (mem) Board{};
    std::vector<pid_t> children;
    unsigned seed = 1;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(start_racer(board, p, paths, styles, rounds, seed += 100));
    if (kills) {
        std::mt19937 rng(5);
        auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + rng() % 10));
            int p = static_cast<int>(rng() % kProcesses);
            if (children[p] > 0) {
                ::kill(children[p], SIGKILL);
                ::waitpid(children[p], nullptr, 0);
            }
            for (int f = 0; f < kFiles; ++f)
                for (int t = 0; t < kThreads; ++t)
                    board->held[f][p * kThreads + t].store(0);
            children[p] = start_racer(board, p, paths, styles, rounds, seed += 100);
        }
        for (pid_t& pid : children) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
    }
    for (pid_t pid : children) {
        if (pid <= 0) {
            if (!kills)
                ++board->odd_errors;
            continue;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++board->odd_errors;
    }
    return board;
}

class Stress : public DosDrive {};

} // namespace

TEST_F(Stress, ShareModesRacingAcrossProcessesNeverHoldTogetherInConflict)
{
    write("one.txt", "1");
    write("two.txt", "2");
    std::vector<std::string> paths = {dos("ONE.TXT"), dos("TWO.TXT")};
    std::vector<UINT> every;
    for (UINT access : {OF_READ, OF_WRITE, OF_READWRITE})
        for (UINT share : {OF_SHARE_COMPAT, OF_SHARE_EXCLUSIVE, OF_SHARE_DENY_WRITE, OF_SHARE_DENY_READ,
                           OF_SHARE_DENY_NONE})
            every.push_back(access | share);
    Board* board = run_race(paths, every, 1500);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->overlaps.load(), 0);
    EXPECT_EQ(board->odd_errors.load(), 0);
    EXPECT_GT(board->opened.load(), 0);
    EXPECT_GT(board->refused.load(), 0);
    ::munmap(board, sizeof(Board));

    // Modes that never conflict with each other are never refused, however they race.
    board = run_race(paths, {OF_READ | OF_SHARE_DENY_WRITE, OF_READ | OF_SHARE_DENY_NONE, OF_READ}, 1500);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->refused.load(), 0);
    EXPECT_EQ(board->odd_errors.load(), 0);
    EXPECT_EQ(board->opened.load(), kSlots * 1500);
    ::munmap(board, sizeof(Board));

    // Racers killed at random, in the middle of anything: what they held or were taking goes with
    // them, and the others still never hold together in conflict.
    board = run_race(paths, every, 1 << 30, true);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->overlaps.load(), 0);
    EXPECT_EQ(board->odd_errors.load(), 0);
    EXPECT_GT(board->opened.load(), 0);
    ::munmap(board, sizeof(Board));
    // And nothing of theirs is left: every mode opens at once.
    for (UINT style : every)
        for (const auto& path : paths) {
            OFSTRUCT of{};
            HFILE h = OpenFile(path.c_str(), &of, style);
            EXPECT_NE(h, HFILE_ERROR) << path << " " << style << ": " << of.nErrCode;
            if (h != HFILE_ERROR)
                _lclose(h);
        }
}

TEST_F(Stress, LookupsOnManyThreadsWhileFilesChange)
{
    // Each file holds its own name. One thread makes, replaces (by rename) and removes files all
    // the time; the others open names directly, or as a directory search gives them, and check at
    // every open that the file holds the name it was opened by. A file that is not there is
    // error 2, nothing else. Long names are replaced but never removed, and more of them come:
    // an alias, once a search gave it, must open the same long-named file ever after.
    constexpr int kNames = 24, kExtra = 30;
    // The names added later sort before the first ones, where they would take their aliases.
    auto host_name = [&](int i) {
        if (i >= kNames)
            return "long name added " + std::to_string(i) + ".text";
        return i % 3 == 0 ? "long name number " + std::to_string(i) + ".text" : "f" + std::to_string(i) + ".txt";
    };
    auto is_long = [&](int i) { return i >= kNames || i % 3 == 0; };
    for (int i = 0; i < kNames; ++i)
        write(host_name(i), host_name(i));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, opened{0}, missing{0}, passes{0}, moved{0};
    std::mutex seen_mutex;
    std::map<std::string, std::string> seen; // alias: the long name it opened first
    std::vector<std::string> faults;         // the first of what went wrong, to show
    auto note = [&](const std::string& what) {
        ++wrong;
        std::lock_guard lock(seen_mutex);
        if (faults.size() < 10)
            faults.push_back(what);
    };
    auto check_open = [&](const std::string& dos_path, const std::string& expect, bool exact) {
        OFSTRUCT of{};
        HFILE h = OpenFile(dos_path.c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
        bool temporary = expect.size() > 4 && expect.substr(expect.size() - 4) == ".TMP";
        if (h == HFILE_ERROR) {
            ++missing;
            // A temporary file may still be open for writing in the changer: that denies writing.
            if (of.nErrCode != 2 && !(temporary && of.nErrCode == 32))
                note(dos_path + ": error " + std::to_string(of.nErrCode));
            return;
        }
        ++opened;
        char buf[64] = {};
        UINT n = _lread(h, buf, sizeof buf - 1);
        _lclose(h);
        std::string text(buf, n == static_cast<UINT>(HFILE_ERROR) ? 0 : n);
        if (expect.find('~') != std::string::npos) {
            if (temporary)
                return; // a temporary file's alias, free again once it is gone
            std::lock_guard lock(seen_mutex);
            auto [it, fresh] = seen.emplace(expect, text);
            if (!fresh && it->second != text) {
                ++moved;
                faults.push_back(expect + " opened " + it->second + ", then " + text);
            }
        } else if (exact ? text != expect : strcasecmp(text.c_str(), expect.c_str()) != 0) {
            note(dos_path + " holds " + text);
        }
    };
    std::thread changer([&] {
        std::mt19937 rng(1);
        int k = 0, extra = 0;
        while (!stop.load()) {
            ++k;
            int i = static_cast<int>(rng() % kNames);
            if (k % 16 == 0 && extra < kExtra)
                i = kNames + extra++; // one more long name
            fs::path p = host(host_name(i));
            std::error_code ec;
            switch (is_long(i) ? 1 : rng() % 3) {
            case 0:
                fs::remove(p, ec);
                break;
            default: {
                // Made whole under a long temporary name, then put in place at once.
                fs::path tmp = host("temporary file " + std::to_string(k) + ".tmp");
                std::ofstream(tmp, std::ios::binary) << host_name(i);
                fs::rename(tmp, p, ec);
            }
            }
            // Now and then the directory rests long enough for its listing to be kept, so that the
            // readers also meet in the kept listings and in putting new ones in place.
            std::this_thread::sleep_for(std::chrono::microseconds(k % 8 ? 200 : 25000));
        }
    });
    auto by_name = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load()) {
            int i = static_cast<int>(rng() % kNames);
            check_open(dos(host_name(i)), host_name(i), true);
        }
    };
    auto by_search = [&] {
        while (!stop.load()) {
            _find_t info;
            // 8.3 names are the host name in capitals.
            for (unsigned rc = _dos_findfirst(dos("*.*").c_str(), 0, &info); rc == 0; rc = _dos_findnext(&info))
                check_open(dos(info.name), info.name, false);
            ++passes;
        }
    };
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 4; ++t)
        readers.emplace_back(by_name, t + 10);
    for (int t = 0; t < 2; ++t)
        readers.emplace_back(by_search);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    changer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(moved.load(), 0);
    for (const auto& f : faults)
        ADD_FAILURE() << f;
    EXPECT_GT(seen.size(), static_cast<size_t>(kNames / 3));
    EXPECT_GT(opened.load(), 100);
    EXPECT_GT(missing.load(), 0);
    EXPECT_GT(passes.load(), 0);
}
