// heap_stress: a program of the desktop for the global heap's stress test.
//   heap_stress work SECONDS SEED   runs a random mix of GlobalAlloc, GlobalReAlloc, GlobalLock +
//                                   check + GlobalUnlock and GlobalFree for SECONDS, each block
//                                   filled with a pattern of (pid, handle, serial) and checked at
//                                   every touch; prints "done OPS" and exits 0, or names the first
//                                   altered, unzeroed or short block on standard error and exits 1
//   heap_stress hold                attaches and, for each line read, prints the machine's census
//                                   "FREE SLOTS" (free frames plus heap page tables, free slots of
//                                   the paging file) after sweeping what dead programs left
#include <windows.h>

#include "win16/vmm/Machine.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sizes that a program's kept blocks serve across (100 for 128, 3000 in a 4096-byte block, 5000 in
// 8192, ...), and some no cache keeps.
constexpr DWORD kSizes[] = {16, 32, 100, 128, 500, 1000, 2048, 3000, 4096, 5000, 8192, 10000, 16384, 65536};
constexpr uint32_t kSizeCount = uint32_t(std::size(kSizes));
constexpr size_t kMaxBlocks = 24;

struct Block {
    HGLOBAL handle = 0;
    DWORD size = 0;      // bytes asked for
    UINT flags = 0;
    uint32_t serial = 0;
    bool known = false;  // the pattern of `serial` is in the block (else nothing may be checked)
};

uint32_t word_of(const Block& b, uint32_t index)
{
    uint64_t x = uint64_t(getpid()) << 40 ^ uint64_t(b.handle) << 24 ^ uint64_t(b.serial) << 1 ^ index;
    x *= 0x9E3779B97F4A7C15ull;
    return uint32_t(x >> 29) ^ index;
}

[[noreturn]] void altered(const char* what, const Block& b, uint32_t index, uint32_t seen, uint32_t want)
{
    std::fprintf(stderr, "heap_stress %d: %s block %04X (size %lu, flags %04X, serial %u): word %u is %08X, not %08X\n",
                 int(getpid()), what, unsigned(b.handle), (unsigned long)b.size, b.flags, b.serial, index, seen, want);
    std::exit(1);
}

void fill(Block& b, uint32_t* p)
{
    ++b.serial;
    for (uint32_t i = 0; i < b.size / 4; ++i)
        p[i] = word_of(b, i);
    b.known = true;
}

void check(const Block& b, const uint32_t* p, uint32_t words)
{
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t want = word_of(b, i);
        if (p[i] != want)
            altered("altered", b, i, p[i], want);
    }
}

void check_zero(const Block& b, const uint32_t* p, uint32_t from, uint32_t to)
{
    for (uint32_t i = from; i < to; ++i)
        if (p[i] != 0)
            altered("unzeroed", b, i, p[i], 0);
}

uint32_t* lock(Block& b)
{
    if (GlobalSize(b.handle) < b.size && !(GlobalFlags(b.handle) & GMEM_DISCARDED))
        altered("short", b, 0, GlobalSize(b.handle), b.size);
    auto* p = static_cast<uint32_t*>(GlobalLock(b.handle));
    if (!p) {
        if (!(b.flags & GMEM_DISCARDABLE) || !(GlobalFlags(b.handle) & GMEM_DISCARDED))
            altered("unlockable", b, 0, 0, 0);
        b.known = false;
    }
    return p;
}

int work(double seconds, unsigned seed)
{
    std::mt19937 rng(seed ^ unsigned(getpid()));
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    std::vector<Block> blocks;
    long ops = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ++ops;
        uint32_t op = pick(10);
        if (blocks.size() < 2 || (op < 3 && blocks.size() < kMaxBlocks)) {
            Block b;
            b.size = kSizes[pick(kSizeCount)];
            b.flags = GMEM_MOVEABLE | (pick(4) == 0 ? GMEM_DISCARDABLE : 0) | (pick(3) == 0 ? GMEM_ZEROINIT : 0);
            b.handle = GlobalAlloc(b.flags, b.size);
            if (!b.handle)
                continue; // memory is used up for now
            if (uint32_t* p = lock(b)) {
                if (b.flags & GMEM_ZEROINIT)
                    check_zero(b, p, 0, b.size / 4);
                fill(b, p);
                GlobalUnlock(b.handle);
            }
            blocks.push_back(b);
            continue;
        }
        Block& b = blocks[pick(uint32_t(blocks.size()))];
        if (op < 5) {
            // What the block gains is what lies beyond its old GlobalSize (sizes round up).
            DWORD old = b.size, had = GlobalSize(b.handle), want = kSizes[pick(kSizeCount)];
            bool zero = pick(2) == 0;
            if (!GlobalReAlloc(b.handle, want, GMEM_MOVEABLE | (zero ? GMEM_ZEROINIT : 0)))
                continue; // no room to grow: unchanged
            // A discardable block may have been discarded just before: its old bytes are gone.
            bool was_known = b.known && !(b.flags & GMEM_DISCARDABLE);
            b.size = want;
            if (uint32_t* p = lock(b)) {
                if (was_known)
                    check(b, p, std::min(old, want) / 4);
                if (was_known && zero && want > had)
                    check_zero(b, p, had / 4, want / 4);
                fill(b, p);
                GlobalUnlock(b.handle);
            }
        } else if (op < 9) {
            if (uint32_t* p = lock(b)) {
                if (b.known)
                    check(b, p, b.size / 4);
                if (pick(2) == 0)
                    fill(b, p);
                GlobalUnlock(b.handle);
            }
        } else {
            if (GlobalFree(b.handle) != 0)
                altered("unfreeable", b, 0, 0, 0);
            b = blocks.back();
            blocks.pop_back();
        }
    }
    for (auto& b : blocks) {
        if (uint32_t* p = lock(b)) {
            if (b.known)
                check(b, p, b.size / 4);
            GlobalUnlock(b.handle);
        }
        GlobalFree(b.handle);
    }
    std::printf("done %ld\n", ops);
    return 0;
}

int hold()
{
    auto& machine = win16::vmm::Machine::current();
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        machine.sweep_dead_owners();
        uint32_t tables = 0;
        for (uint32_t t = 0x80400000u >> 22; t < 0xC0000000u >> 22; ++t)
            tables += machine.page_directory_entry(t) & 1;
        std::printf("%u %u\n", machine.free_frames() + tables, machine.free_swap_slots());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "work") == 0)
        return work(std::atof(argv[2]), unsigned(std::strtoul(argv[3], nullptr, 10)));
    if (argc >= 2 && std::strcmp(argv[1], "hold") == 0)
        return hold();
    std::fprintf(stderr, "usage: heap_stress work SECONDS SEED | heap_stress hold\n");
    return 2;
}
