// open_bench [FILES [THREADS [WHAT [ROUNDS]]]]: makes a directory of FILES small files (4,000 by default, 4 KB each),
// then times in the same run opening, reading whole and closing every file
//   - through the DOS layer by name: OpenFile(OF_READ | OF_SHARE_DENY_WRITE), _llseek to the end and
//     back (the size), _hread, _lclose,
//   - the same, the names given by a _dos_findfirst/_dos_findnext walk on the calling thread as the
//     others open them (a search server's read-ahead),
//   - through the host: open, read, close,
// on 1, 2, 4 and 8 threads (or THREADS alone) that share the files between them. Each figure is the median of
// several rounds; the ratios are the DOS layer over the host. WHAT (dos, walk or host; none is dos with
// OF_SHARE_DENY_NONE) runs one kind alone,
// ROUNDS times (1 by default), for counting its system calls: strace -c -f of two runs with different
// ROUNDS, the difference divided by the files of the extra rounds, gives the calls per file.
#include "DosFileSystem.h"
#include "dos.h"
#include "win16/file.h"
#include "win16/testing/TempPrefix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Runs `one(i)` for every i below `count`, the indices handed out to `threads` threads.
static void spread(int threads, size_t count, const std::function<void(size_t)>& one)
{
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;)
            one(i);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (auto& t : pool)
        t.join();
}

int main(int argc, char** argv)
{
    int files = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (files <= 0) {
        std::fprintf(stderr, "usage: open_bench [FILES [THREADS]]\n");
        return 2;
    }
    win16::testing::TempPrefix prefix;
    fs::path dir = prefix.scratch("files");
    std::vector<std::string> dos_names, host_names;
    const std::string body(4096, 'x');
    for (int i = 0; i < files; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05d.H", i);
        std::ofstream(dir / name, std::ios::binary) << body;
        dos_names.push_back(std::string("C:\\") + name);
        host_names.push_back((dir / name).string());
    }
    setenv("WIN16_DRIVES", ("C=" + dir.string()).c_str(), 1);
    win16::dos::DosFileSystem::reload_current();

    std::atomic<long> failures{0};
    UINT style = OF_READ | OF_SHARE_DENY_WRITE;
    auto dos_open = [&](const char* name) {
        char buf[8192];
        OFSTRUCT of;
        HFILE h = OpenFile(name, &of, style);
        if (h == HFILE_ERROR) {
            ++failures;
            return;
        }
        LONG size = _llseek(h, 0, 2);
        if (size != LONG(body.size()) || _llseek(h, 0, 0) != 0 || _hread(h, buf, size) != size)
            ++failures;
        _lclose(h);
    };
    auto dos_one = [&](size_t i) { dos_open(dos_names[i].c_str()); };
    auto host_one = [&](size_t i) {
        char buf[8192];
        int fd = ::open(host_names[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ++failures;
            return;
        }
        if (::read(fd, buf, sizeof buf) != ssize_t(body.size()))
            ++failures;
        ::close(fd);
    };
    // The calling thread walks the directory and hands each name on; the other threads (or the
    // caller itself, alone) open what has been handed on.
    auto walk = [&](int threads) {
        std::vector<std::string> names(dos_names.size());
        std::atomic<size_t> published{0}, next{0};
        std::atomic<bool> done{false};
        auto open_some = [&](bool once) {
            for (;;) {
                size_t i = next.load();
                if (i >= published.load()) {
                    if (once || (done.load() && i >= published.load()))
                        return;
                    std::this_thread::yield();
                    continue;
                }
                if (next.compare_exchange_weak(i, i + 1))
                    dos_open(names[i].c_str());
            }
        };
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(open_some, false);
        _find_t info;
        size_t n = 0;
        for (unsigned rc = _dos_findfirst("C:\\*.*", 0, &info); rc == 0 && n < names.size();
             rc = _dos_findnext(&info)) {
            names[n] = std::string("C:\\") + info.name;
            published.store(++n);
            if (threads == 1)
                open_some(true);
        }
        _dos_findclose(&info);
        done.store(true);
        if (n != names.size())
            failures += long(names.size() - n);
        open_some(false);
        for (auto& t : pool)
            t.join();
    };
    std::string what = argc > 3 ? argv[3] : "";
    spread(1, dos_names.size(), dos_one); // the listing is read once, outside the figures
    std::vector<int> counts = {1, 2, 4, 8};
    if (argc > 2 && std::atoi(argv[2]) > 0)
        counts = {std::atoi(argv[2])};
    if (!what.empty()) {
        int threads = counts.front();
        int repeat = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
        for (int round = 0; round < repeat; ++round) {
            if (what == "dos")
                spread(threads, dos_names.size(), dos_one);
            else if (what == "none") {
                style = OF_READ | OF_SHARE_DENY_NONE;
                spread(threads, dos_names.size(), dos_one);
            }
            else if (what == "walk")
                walk(threads);
            else if (what == "host")
                spread(threads, host_names.size(), host_one);
            else {
                std::fprintf(stderr, "open_bench: WHAT is dos, none, walk or host\n");
                return 2;
            }
        }
        std::printf("%s: %d files on %d threads, %ld failures\n", what.c_str(), files, threads, failures.load());
        return failures ? 1 : 0;
    }
    std::printf("open, size, read whole and close of %d files of %zu bytes\n", files, body.size());
    std::printf("%8s %10s %8s %10s %8s %10s %8s %7s %7s\n", "threads", "DOS ms", "us/file", "walk ms", "us/file",
                "host ms", "us/file", "DOS/h", "walk/h");
    const int rounds = 7;
    for (int threads : counts) {
        double dos = median_ms(rounds, [&] { spread(threads, dos_names.size(), dos_one); });
        double walked = median_ms(rounds, [&] { walk(threads); });
        double host = median_ms(rounds, [&] { spread(threads, host_names.size(), host_one); });
        std::printf("%8d %10.2f %8.2f %10.2f %8.2f %10.2f %8.2f %7.2f %7.2f\n", threads, dos, dos * 1e3 / files,
                    walked, walked * 1e3 / files, host, host * 1e3 / files, dos / host, walked / host);
    }
    std::printf("compared: OpenFile(OF_READ | OF_SHARE_DENY_WRITE)/_llseek/_hread/_lclose, by name and fed by a "
                "walk, against open/read/close\n");
    if (failures) {
        std::fprintf(stderr, "open_bench: %ld opens or reads failed\n", failures.load());
        return 1;
    }
    return 0;
}
