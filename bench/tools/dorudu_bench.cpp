// DORUDU on a fresh desktop with an 8 MB machine and a 32 MB paging file, at 0.5, 1, 2 and 4
// times physical memory in use: this process holds the rest of memory and paging file, so that
// what DORUDU can allocate before the refusal is that much. Each of DORUDU's boxes is answered OK
// as it appears; a phase is timed from outside, from the answer that starts it to the box that
// ends it. Printed per level: what DORUDU allocated and recorded (its access phases touch at most
// 4096 blocks), the three wall times and the column-major to row-major ratio.
//
// The peers, in the same run:
//   - sequential disk speed: the same bytes written then read back 4096 at a time with pwrite and
//     pread on a file beside the paging file, against DORUDU's row-major phase;
//   - one fault: a page put out (Machine::page_out), a lone page brought in by a touch through
//     the mirror (SIGSEGV, read from the paging file, mapped), pages brought in by touching a
//     block that is out page after page (a fault brings in a run of them), and a store thrashing
//     twice physical memory, against a pread and a pwrite of 4096 bytes.
//
//   dorudu_bench [levels...]   (default 0.5 1 2 4; WIN16_BIN_DIR names the programs' directory)
//   dorudu_bench fault         (the cost of one fault only)
#include "win16/testing/TempPrefix.h"
#include "win16/core/Prefix.h"
#include "win16/vmm/Machine.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono;
using win16::testing::Child;
using win16::vmm::Machine;

namespace {

#ifndef WIN16_DEFAULT_BIN_DIR
#define WIN16_DEFAULT_BIN_DIR "build/bin"
#endif

constexpr uint32_t kMemoryKB = 8192;
constexpr uint32_t kSwapKB = 32768;
constexpr uint32_t kHolderBlock = 256 * 1024;
const char* const kAnswerOk = "OK\n";

struct Run {
    unsigned long bytes = 0, blocks = 0;
    double wall[3] = {};
    bool ok = false;
};

// Waits for `needle` after what was seen so far; returns the time it appeared.
bool WaitFor(Child& child, size_t& seen, const std::string& needle, steady_clock::time_point& when)
{
    while (child.out().find(needle, seen) == std::string::npos) {
        if (!child.wait_for_output(needle, minutes(30)) && child.out().find(needle, seen) == std::string::npos)
            return false;
    }
    when = steady_clock::now();
    seen = child.out().find(needle, seen) + needle.size();
    return true;
}

Run RunDorudu()
{
    Run run;
    Child child(win16::testing::program("DORUDU"), {}, {{"WIN16_UI", "console"}});
    size_t seen = 0;
    steady_clock::time_point t0, t1;
    auto start = steady_clock::now();
    if (!WaitFor(child, seen, "seconds", t1))
        return run;
    run.wall[0] = duration<double>(t1 - start).count();
    std::smatch m;
    const std::string out = child.out();
    if (std::regex_search(out, m, std::regex("Allocated ([0-9]+) bytes in ([0-9]+) blocks"))) {
        run.bytes = std::stoul(m[1]);
        run.blocks = std::stoul(m[2]);
    }
    child.write_stdin(kAnswerOk);
    const char* phases[2][2] = {{"Starting row-major access", "Row-major access in"},
                                {"Starting (possibly thrashing) column-major access", "Column-major access in"}};
    for (int p = 0; p < 2; ++p) {
        if (!WaitFor(child, seen, phases[p][0], t0))
            return run;
        child.write_stdin(kAnswerOk);
        t0 = steady_clock::now();
        if (!WaitFor(child, seen, phases[p][1], t1))
            return run;
        run.wall[1 + p] = duration<double>(t1 - t0).count();
        child.write_stdin(kAnswerOk);
    }
    child.close_stdin();
    run.ok = child.wait(seconds(60)).exit_code == 0;
    return run;
}

// Holds all of the machine but `leave` bytes, in blocks that are never touched.
class Holder {
public:
    explicit Holder(Machine& machine) : m_machine(machine) {}
    ~Holder() { release(); }
    void leave(uint64_t bytes)
    {
        release();
        while (uint16_t h = m_machine.allocate_block(kHolderBlock, 0x0002))
            m_held.push_back(h);
        while (!m_held.empty() && available() < bytes + 64 * 1024) {
            m_machine.free_block(m_held.back());
            m_held.pop_back();
        }
    }
    uint64_t available() const
    {
        uint64_t pages = uint64_t(m_machine.free_frames()) + m_machine.free_swap_slots();
        return pages > 1 ? (pages - 1) * 4096 : 0;
    }

private:
    void release()
    {
        for (uint16_t h : m_held)
            m_machine.free_block(h);
        m_held.clear();
    }
    Machine& m_machine;
    std::vector<uint16_t> m_held;
};

// Seconds to write `bytes` to a file 4096 at a time and read them back the same way.
double SequentialSeconds(const std::string& path, uint64_t bytes)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    std::vector<char> page(4096, 'y');
    auto t0 = steady_clock::now();
    for (uint64_t at = 0; at < bytes; at += 4096)
        if (::pwrite(fd, page.data(), 4096, off_t(at)) != 4096)
            break;
    for (uint64_t at = 0; at < bytes; at += 4096)
        if (::pread(fd, page.data(), 4096, off_t(at)) != 4096)
            break;
    double seconds = duration<double>(steady_clock::now() - t0).count();
    ::close(fd);
    ::unlink(path.c_str());
    return seconds;
}

const char* FileSystemOf(const std::filesystem::path& path)
{
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0)
        return "?";
    return fs.f_type == TMPFS_MAGIC ? "tmpfs" : fs.f_type == EXT4_SUPER_MAGIC ? "ext4" : "other";
}

// Nanoseconds a page, mean over `pages`, of `body(i)` for i in [0, pages).
template<typename Body>
double NanosecondsPer(uint32_t pages, Body body)
{
    auto t0 = steady_clock::now();
    for (uint32_t i = 0; i < pages; ++i)
        body(i);
    return duration<double, std::nano>(steady_clock::now() - t0).count() / pages;
}

// The cost of one fault, on a machine of its own whose memory object lies in the runtime
// directory (as a desktop's does) and whose paging file lies in the prefix, against pread and
// pwrite of 4096 bytes on a file beside the paging file, in the same run. The paging file is
// written once first, so that its pages are in the page cache as in a machine that has been
// paging for a while (as the peer's file is).
void FaultCost(const std::filesystem::path& prefix_dir)
{
    const std::filesystem::path runtime = win16::Prefix::current().runtime_dir();
    Machine::Options options;
    options.dir = runtime / "fault-machine";
    options.memory_kb = kMemoryKB;
    options.swap_kb = kSwapKB;
    options.swap_file = prefix_dir / "fault-machine.swp";
    auto machine = Machine::open(options);
    constexpr uint32_t kPages = 1024; // half of physical memory
    uint16_t h = machine->allocate_block(kPages * 4096, 0x0002);
    volatile uint8_t* p = machine->lock_block(h);
    uint32_t base = machine->block(h)->base;
    unsigned sum = 0;
    for (int round = 0; round < 2; ++round) { // the first round only warms the paging file
        for (uint32_t i = 0; i < kPages; ++i)
            p[i * 4096] = uint8_t(i);
        for (uint32_t i = 0; i < kPages; ++i)
            machine->page_out(base + i * 4096);
        for (uint32_t i = 0; i < kPages; ++i)
            sum += p[i * 4096];
    }
    for (uint32_t i = 0; i < kPages; ++i)
        p[i * 4096] = uint8_t(i);
    double out = NanosecondsPer(kPages, [&](uint32_t i) { machine->page_out(base + i * 4096); });
    double in = NanosecondsPer(kPages, [&](uint32_t i) { sum += p[i * 4096]; });
    double clean_out = NanosecondsPer(kPages, [&](uint32_t i) { machine->page_out(base + i * 4096); });
    double store_in = NanosecondsPer(kPages, [&](uint32_t i) { p[i * 4096] = uint8_t(i + 1); });
    // Lone pages: every other page out, so that a fault finds no neighbour to bring in with it.
    for (uint32_t i = 0; i < kPages; i += 2)
        machine->page_out(base + i * 4096);
    double lone_in = NanosecondsPer(kPages / 2, [&](uint32_t i) { sum += p[2 * i * 4096]; });
    for (uint32_t i = 0; i < kPages; i += 2)
        machine->page_out(base + i * 4096);
    double lone_store = NanosecondsPer(kPages / 2, [&](uint32_t i) { p[2 * i * 4096] = uint8_t(i + 3); });
    machine->free_block(h);

    // Thrashing: a block twice as big as memory touched page by page, each touch bringing a page
    // in and sending another (written) out.
    constexpr uint32_t kBig = 4096; // pages: 16 MB on the 8 MB machine
    uint16_t big = machine->allocate_block(kBig * 4096, 0x0002);
    volatile uint8_t* q = machine->lock_block(big);
    for (uint32_t i = 0; i < kBig; ++i)
        q[i * 4096] = uint8_t(i);
    double thrash = NanosecondsPer(kBig, [&](uint32_t i) { q[i * 4096] = uint8_t(i + 2); });
    for (uint32_t i = 0; i < kBig; ++i)
        sum += q[i * 4096] == uint8_t(i + 2) ? 0 : 1000000; // what was written came back
    machine->free_block(big);

    std::string file = (prefix_dir / "peer.bin").string();
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> page(4096, 'z');
    for (uint32_t i = 0; i < kPages; ++i)
        (void)!::pwrite(fd, page.data(), 4096, off_t(i) * 4096);
    double write = NanosecondsPer(kPages, [&](uint32_t i) { (void)!::pwrite(fd, page.data(), 4096, off_t(i) * 4096); });
    double read = NanosecondsPer(kPages, [&](uint32_t i) { sum += ::pread(fd, page.data(), 4096, off_t(i) * 4096) == 4096 ? 1 : 0; });
    ::close(fd);
    ::unlink(file.c_str());

    std::printf("\none fault, mean of %u pages (memory object on %s, paging file on %s; checksum %u):\n", kPages,
                FileSystemOf(options.dir), FileSystemOf(prefix_dir), sum);
    std::printf("  page out, written (Machine::page_out: pwrite, entry)   %9.0f ns  %6.2fx pwrite\n", out, out / write);
    std::printf("  page out, clean (back to its slot, no write)           %9.0f ns  %6.2fx pwrite\n", clean_out, clean_out / write);
    std::printf("  page in by a load, a lone page (SIGSEGV, pread, mmap)  %9.0f ns  %6.2fx pread\n", lone_in, lone_in / read);
    std::printf("  page in by a store, a lone page                        %9.0f ns  %6.2fx pread\n", lone_store,
                lone_store / read);
    std::printf("  page in by a load, per page of runs (up to 16 a fault) %9.0f ns  %6.2fx pread\n", in, in / read);
    std::printf("  page in by a store, per page of runs                   %9.0f ns  %6.2fx pread\n", store_in, store_in / read);
    std::printf("  store thrashing 2x memory, per page (one in, one out)  %9.0f ns  %6.2fx pread+pwrite\n", thrash,
                thrash / (read + write));
    std::printf("  pread of 4096 bytes from the page cache                %9.0f ns\n", read);
    std::printf("  pwrite of 4096 bytes into the page cache               %9.0f ns\n", write);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<double> levels;
    bool fault_only = argc > 1 && std::strcmp(argv[1], "fault") == 0;
    for (int i = 1; i < argc && !fault_only; ++i)
        levels.push_back(std::atof(argv[i]));
    if (levels.empty() && !fault_only)
        levels = {0.5, 1, 2, 4};
    setenv("WIN16_BIN_DIR", WIN16_DEFAULT_BIN_DIR, 0);

    win16::testing::TempPrefix prefix;
    prefix.write_file(prefix.path() / "SYSTEM.INI",
                      "[boot]\r\nmode=enhanced\r\n[386Enh]\r\nMemoryKB=" + std::to_string(kMemoryKB) +
                          "\r\nMaxPagingFileSize=" + std::to_string(kSwapKB) + "\r\n");
    int failures = 0;
    if (!levels.empty()) {
        Machine& machine = Machine::current();
        Holder holder(machine);
        const uint64_t physical = machine.memory_size();
        std::printf("DORUDU on a %u KB machine with a %u KB paging file (%s)\n", kMemoryKB, kSwapKB,
                    prefix.path().c_str());
        std::printf("%-6s %10s %6s %9s | %-27s | %8s | %-22s\n", "in use", "bytes", "blocks", "recorded",
                    "wall s (alloc / row / col)", "col/row", "row vs sequential I/O");
        for (double level : levels) {
            holder.leave(uint64_t(level * double(physical)));
            Run run = RunDorudu();
            if (!run.ok) {
                std::printf("%-5.1fx run failed\n", level);
                ++failures;
                continue;
            }
            uint64_t recorded = std::min<uint64_t>(run.blocks, 4096) * 4096;
            double sequential = SequentialSeconds((prefix.path() / "sequential.bin").string(), recorded);
            std::printf("%-5.1fx %10lu %6lu %7.1fMB | %8.3f %8.3f %9.3f | %8.1f | %7.3f s = %5.2fx\n", level,
                        run.bytes, run.blocks, double(recorded) / (1 << 20), run.wall[0], run.wall[1], run.wall[2],
                        run.wall[1] > 0 ? run.wall[2] / run.wall[1] : 0.0, sequential,
                        sequential > 0 ? run.wall[1] / sequential : 0.0);
            std::fflush(stdout);
        }
    }
    FaultCost(prefix.path());
    return failures ? 1 : 0;
}
