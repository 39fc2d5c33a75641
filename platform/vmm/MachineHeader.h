// The machine's header: the part of the shared memory object in front of physical memory.
// Every field is touched only under the header's mutex, but for a block's lock count.
#pragma once

#include "win16/vmm/Machine.h"

#include <pthread.h>

namespace win16::vmm {

constexpr uint32_t kMagic = 0x33384D56; // "VM83"
constexpr uint32_t kVersion = 7;

constexpr uint32_t kMinMemoryKB = 2048;
constexpr uint32_t kMaxMemoryKB = 262144;
constexpr uint32_t kMaxFrames = kMaxMemoryKB / 4;
constexpr uint32_t kLdtEntries = 8192;
constexpr uint32_t kFirstHeapSelectorIndex = 32; // LDT entries below belong to the system
constexpr uint32_t kMaxProcesses = 1024;
constexpr uint32_t kMaxSlabs = 8192;
constexpr uint32_t kMaxRanges = 256;

// Linear layout
constexpr uint32_t kRealModeEnd = 0x00110000;  // 1 MB and the HMA, identity-mapped
constexpr uint32_t kSystemArena = 0x80000000;
constexpr uint32_t kGdtLinear = 0x80001000;
constexpr uint32_t kTssLinear = 0x80002000;
constexpr uint32_t kDirectoryLinear = 0x80003000;
constexpr uint32_t kLdtLinear = 0x80010000;
constexpr uint32_t kApiCodeLinear = 0x80020000;
constexpr uint32_t kHeapArena = 0x80400000;
constexpr uint32_t kHeapArenaEnd = 0xC0000000;
constexpr uint32_t kPhysicalWindow = 0xF0000000;

constexpr uint16_t kGdtLimit = 0x0FFF;
constexpr uint16_t kLdtLimit = kLdtEntries * 8 - 1;
constexpr uint16_t kLdtSelector = 0x0020;       // GDT entry 4
constexpr uint16_t kApiCodeSelector = 0x0030;   // GDT entry 6

// Page-table entry bits
constexpr uint32_t kPtePresent = 0x001;
constexpr uint32_t kPteWritable = 0x002;
constexpr uint32_t kPteUser = 0x004;
constexpr uint32_t kPteFrameMask = 0xFFFFF000;
constexpr uint32_t kPteAccessed = 0x020;
constexpr uint32_t kPteDirty = 0x040;   // written since it came in from the paging file
// A heap page that is out has its present bit clear and its swap slot + 1 in the frame bits.

// The paging file: at most one slot for every page of the heap arena.
constexpr uint32_t kMaxSwapSlots = (kHeapArenaEnd - kHeapArena) / 4096;
constexpr size_t kSwapPathMax = 1024;

// A mirror page's entry in a program's own page map: frame + 1, with this bit when writable.
constexpr uint32_t kMirroredWritable = 0x80000000;

// Small blocks share pages in 32-byte granules.
constexpr uint32_t kGranule = 32;
constexpr uint32_t kSmallBlockMax = 2048;

struct Owner {
    int32_t pid = 0;
    uint64_t start = 0; // start time of the process, against pid reuse
};

// A Cached record is a block its program has freed and keeps, with its storage and selector, for
// its next allocation (see BlockCache.cpp); to every other caller it is no block at all.
enum class RecordKind : uint8_t { Free = 0, Selector = 1, Block = 2, System = 3, Cached = 4 };

struct SelectorRecord {
    RecordKind kind;
    uint8_t small;      // storage is granules of a slab page
    uint16_t flags;     // GMEM_* of a block; the keeping program's cache tag while Cached
    uint16_t locks;     // changed by compare-and-swap, also without the header's mutex
    uint16_t changing;  // raised while the block is discarded or moved (see BlockLocks.cpp)
    uint32_t size;      // bytes the block holds (rounded), 0 when discarded
    uint32_t base;      // linear base of the storage, 0 when discarded
    uint32_t capacity;  // bytes of storage behind base (granules or whole pages)
    Owner owner;
};

struct Slab {
    uint32_t page;      // linear address of the page, 0: entry unused
    uint32_t reserved;
    uint64_t used[2];   // one bit per 32-byte granule
};

struct Range {
    uint32_t base;      // 0: entry unused
    uint32_t pages;
    Owner owner;
};

// What the pager knows of a frame.
struct FrameInfo {
    uint32_t page;      // linear page number of the pageable page it holds; 0: not pageable
    uint32_t kept_slot; // slot + 1 that still holds the page's bytes while it is clean; 0: none
    // Bumped whenever `mappers` starts afresh (the frame is taken, freed or shot down). A mirror
    // page mapped onto this frame in an earlier incarnation may be missing from `mappers`, so it
    // is trusted only once mapped (or noted) again.
    uint32_t incarnation;
    uint8_t accessed;   // touched since the clock hand last passed
    uint8_t reserved[3];
    uint64_t mappers;   // bit (process slot % 64) for each program that may map it in its mirror
};

// A frame's state made afresh, keeping its incarnation counting.
inline void renew(FrameInfo& info)
{
    uint32_t next = info.incarnation + 1;
    info = FrameInfo{};
    __atomic_store_n(&info.incarnation, next, __ATOMIC_RELEASE);
}

struct Machine::Header {
    uint32_t magic;
    uint32_t version;
    uint32_t header_size;
    uint32_t memory_size;
    uint32_t frames;
    uint32_t enhanced;
    pthread_mutex_t mutex;

    // registers
    uint32_t cr3;
    uint32_t gdt_base;
    uint16_t gdt_limit;
    uint16_t ldtr;
    uint32_t repair_pending; // a holder died; set when found by a program attaching (see attach)
    uint64_t generation;

    // allocators
    uint32_t free_frames;
    uint32_t frame_hint;    // no free frame below
    uint32_t linear_hint;   // no free heap page below (page number)
    uint32_t selector_hint; // no free LDT entry below
    uint32_t slab_high;     // entries of `slabs` in use are below
    uint32_t system_frames; // frames below this one belong to the system

    Owner processes[kMaxProcesses];
    Range ranges[kMaxRanges];
    Slab slabs[kMaxSlabs];
    SelectorRecord selectors[kLdtEntries];
    uint64_t frame_bitmap[kMaxFrames / 64];

    // paging
    uint32_t swap_slots;    // 0: no paging file
    uint32_t free_slots;
    uint32_t slot_hint;     // no free slot below
    uint32_t clock_hand;    // next frame the clock looks at
    uint32_t kept_slots;    // resident clean pages that keep their slot (free to evict)
    uint32_t broken;        // the paging file lost pages under the machine: no program may go on
    uint64_t shootdown_seq; // request to every mirror: unmap shootdown_page
    uint32_t shootdown_page;
    uint32_t cache_epoch;   // bumped whenever programs' cached blocks are taken back
    uint32_t caches_held;   // a program may have cached blocks since the last take-back
    uint32_t reserved1;
    char swap_path[kSwapPathMax];
    uint64_t shootdown_acks[kMaxProcesses]; // per process slot: the last request done
    FrameInfo frame_info[kMaxFrames];
    uint64_t slot_bitmap[kMaxSwapSlots / 64]; // slot in use
    uint64_t slot_written[kMaxSwapSlots / 64]; // slot holds a page's bytes (else reads as zeros)
};

} // namespace win16::vmm
