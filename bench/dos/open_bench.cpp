// open_bench [FILES [THREADS]]: makes a directory of FILES small files (4,000 by default, 4 KB each), then
// times in the same run opening, reading whole and closing every file
//   - through the DOS layer: OpenFile(OF_READ | OF_SHARE_DENY_WRITE), _hread, _lclose,
//   - through the host: open, read, close,
// on 1, 2, 4 and 8 threads (or THREADS alone) that share the files between them. Each figure is the median of
// several rounds; the ratio is the DOS layer over the host.
#include "DosFileSystem.h"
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
    auto dos_one = [&](size_t i) {
        char buf[8192];
        OFSTRUCT of;
        HFILE h = OpenFile(dos_names[i].c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
        if (h == HFILE_ERROR) {
            ++failures;
            return;
        }
        if (_hread(h, buf, sizeof buf) != LONG(body.size()))
            ++failures;
        _lclose(h);
    };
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
    spread(1, dos_names.size(), dos_one); // the listing is read once, outside the figures
    std::printf("open, read whole and close of %d files of %zu bytes\n", files, body.size());
    std::printf("%8s %12s %9s %12s %9s %7s\n", "threads", "DOS ms", "us/file", "host ms", "us/file", "ratio");
    const int rounds = 7;
    std::vector<int> counts = {1, 2, 4, 8};
    if (argc > 2 && std::atoi(argv[2]) > 0)
        counts = {std::atoi(argv[2])};
    for (int threads : counts) {
        double dos = median_ms(rounds, [&] { spread(threads, dos_names.size(), dos_one); });
        double host = median_ms(rounds, [&] { spread(threads, host_names.size(), host_one); });
        std::printf("%8d %12.2f %9.2f %12.2f %9.2f %7.2f\n", threads, dos, dos * 1e3 / files, host,
                    host * 1e3 / files, dos / host);
    }
    std::printf("compared: OpenFile(OF_READ | OF_SHARE_DENY_WRITE)/_hread/_lclose against open/read/close\n");
    if (failures) {
        std::fprintf(stderr, "open_bench: %ld opens or reads failed\n", failures.load());
        return 1;
    }
    return 0;
}
