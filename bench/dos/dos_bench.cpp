// dos_bench [FILES]: makes a directory of FILES files (10,000 by default; half of them long names
// that need aliases), then times in the same run
//   - `ls -f` of the directory (a process that reads it and prints every name),
//   - _dos_findfirst/_dos_findnext over *.* (every entry: name, size, date, attributes), once
//     with the listing read afresh and once with the listing kept from the previous search,
//   - alias generation alone for growing directories that all share one stem.
// Each figure is the median of several rounds; the ratios are find over ls.
#include "Directory.h"
#include "DosFileSystem.h"
#include "dos.h"
#include "win16/testing/TempPrefix.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

static double median_ms(int rounds, const std::function<void()>& fn)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

static void run_ls(const fs::path& dir)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string d = dir.string();
    char* argv[] = {const_cast<char*>("ls"), const_cast<char*>("-f"), d.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ) == 0)
        waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

static size_t find_all()
{
    size_t n = 0;
    _find_t info;
    for (unsigned rc = _dos_findfirst("C:\\*.*", 0, &info); rc == 0; rc = _dos_findnext(&info))
        ++n;
    return n;
}

int main(int argc, char** argv)
{
    int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (files <= 0) {
        std::fprintf(stderr, "usage: dos_bench [FILES]\n");
        return 2;
    }
    win16::testing::TempPrefix prefix;
    fs::path dir = prefix.scratch("many");
    for (int i = 0; i < files; ++i) {
        std::string name = i % 2 ? "file" + std::to_string(i) + ".txt" : "a long file name " + std::to_string(i) + ".text";
        if (i % 2 && name.size() > 12)
            name = "f" + std::to_string(i) + ".txt";
        std::ofstream(dir / name) << "x";
    }
    setenv("WIN16_DRIVES", ("C=" + dir.string()).c_str(), 1);
    win16::dos::DosFileSystem::reload_current();
    // Let the directory's timestamps settle, so that a kept listing may be used.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    size_t found = find_all();
    if (found != static_cast<size_t>(files)) {
        std::fprintf(stderr, "dos_bench: the search found %zu of %d files\n", found, files);
        return 1;
    }
    const int rounds = 15;
    double ls = median_ms(rounds, [&] { run_ls(dir); });
    double fresh = median_ms(rounds, [] {
        win16::dos::DosFileSystem::reload_current(); // forget every listing
        find_all();
    });
    double kept = median_ms(rounds, [] { find_all(); });
    std::printf("directory of %d files (%d long names with aliases)\n", files, (files + 1) / 2);
    std::printf("  ls -f                         %8.2f ms\n", ls);
    std::printf("  find first/next, fresh        %8.2f ms   ratio %.2f\n", fresh, fresh / ls);
    std::printf("  find first/next, kept listing %8.2f ms   ratio %.2f\n", kept, kept / ls);

    std::printf("alias generation, one shared stem:\n");
    for (int n : {5000, 10000, 20000, 40000}) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i)
            names.push_back("longfilename " + std::to_string(i) + ".txt");
        double ms = median_ms(5, [&] { win16::dos::Directory::from_names(names); });
        std::printf("  %6d names %8.2f ms   %.3f us a name\n", n, ms, ms * 1000 / n);
    }
    return 0;
}
