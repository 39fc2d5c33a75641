// kernel_bench: in one run, on a private prefix,
//   1. GlobalAlloc + GlobalLock + GlobalUnlock + GlobalFree of 4096-byte blocks against
//      malloc + free of the same size (one byte written into each block in both loops): one block
//      at a time, so that each GlobalAlloc reuses the block the program kept at the last GlobalFree;
//   2. the same with 24 blocks made before any is freed, more than the program keeps (16), so
//      that some go to the machine and come from it (its lock, its page tables); 96 KB, below
//      the size at which glibc gives freed memory back to the system, so malloc keeps all;
//   3. byte stores over a locked 1 MB block against a malloc'd 1 MB buffer, row by row as
//      DORUDU writes.
// Each figure is the median of several rounds; the ratios are ours over the host's.
#include <windows.h>

#include "win16/testing/TempPrefix.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

// Runs the two loops in turn, round after round (so that a busy moment hits both alike), and
// gives the median time per operation of each.
static std::pair<double, double> median_ns(int rounds, long operations, const std::function<void()>& ours,
                                           const std::function<void()>& host)
{
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        for (auto [fn, times] : {std::pair{&ours, &a}, std::pair{&host, &b}}) {
            auto start = Clock::now();
            (*fn)();
            times->push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(operations));
        }
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

int main()
{
    win16::testing::TempPrefix prefix;
    constexpr long kCycles = 200000;
    constexpr DWORD kBlock = 4096;
    constexpr int kRounds = 9;

    auto [heap, host] = median_ns(kRounds, kCycles, [] {
        for (long i = 0; i < kCycles; ++i) {
            HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, kBlock);
            volatile BYTE* p = (volatile BYTE*)GlobalLock(h);
            p[i % kBlock] = 1;
            GlobalUnlock(h);
            GlobalFree(h);
        }
    }, [] {
        for (long i = 0; i < kCycles; ++i) {
            volatile BYTE* p = (volatile BYTE*)std::malloc(kBlock);
            p[i % kBlock] = 1;
            std::free((void*)p);
        }
    });
    std::printf("GlobalAlloc+Lock+Unlock+Free 4096: %8.1f ns   malloc+free 4096: %8.1f ns   ratio %.2f\n",
                heap, host, heap / host);

    constexpr int kHeld = 24;
    constexpr long kBatches = kCycles / kHeld / 4;
    auto [held_heap, held_host] = median_ns(kRounds, kBatches * kHeld, [] {
        HGLOBAL blocks[kHeld];
        for (long n = 0; n < kBatches; ++n) {
            for (int i = 0; i < kHeld; ++i) {
                blocks[i] = GlobalAlloc(GMEM_MOVEABLE, kBlock);
                volatile BYTE* p = (volatile BYTE*)GlobalLock(blocks[i]);
                p[i] = 1;
                GlobalUnlock(blocks[i]);
            }
            for (int i = 0; i < kHeld; ++i)
                GlobalFree(blocks[i]);
        }
    }, [] {
        void* blocks[kHeld];
        for (long n = 0; n < kBatches; ++n) {
            for (int i = 0; i < kHeld; ++i) {
                volatile BYTE* p = (volatile BYTE*)std::malloc(kBlock);
                p[i] = 1;
                blocks[i] = (void*)p;
            }
            for (int i = 0; i < kHeld; ++i)
                std::free(blocks[i]);
        }
    });
    std::printf("the same, %d blocks held:          %8.1f ns   malloc+free 4096: %8.1f ns   ratio %.2f\n", kHeld,
                held_heap, held_host, held_heap / held_host);

    constexpr DWORD kSize = 1 << 20;
    constexpr int kPasses = 20;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kSize);
    volatile BYTE* block = (volatile BYTE*)GlobalLock(h);
    volatile BYTE* plain = (volatile BYTE*)std::calloc(kSize, 1);
    if (!block || !plain) {
        std::fprintf(stderr, "kernel_bench: no memory\n");
        return 1;
    }
    std::memset((void*)plain, 1, kSize);
    auto stores = [](volatile BYTE* p) {
        for (int pass = 0; pass < kPasses; ++pass)
            for (DWORD i = 0; i < kSize; ++i)
                p[i] = BYTE('y' + pass);
    };
    auto [through_block, through_host] =
        median_ns(kRounds, long(kSize) * kPasses, [&] { stores(block); }, [&] { stores(plain); });
    std::printf("byte store, locked block: %6.3f ns   host memory: %6.3f ns   ratio %.2f\n", through_block,
                through_host, through_block / through_host);
    GlobalUnlock(h);
    GlobalFree(h);
    std::free((void*)plain);
    return 0;
}
