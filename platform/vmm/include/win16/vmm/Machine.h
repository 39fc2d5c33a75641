// The 386 machine that every program of one desktop shares.
//
// Physical memory is a shared memory object (a file in the prefix's runtime directory, mapped
// MAP_SHARED into every program). In front of "physical" memory the object holds the machine's
// header: the registers (CR3, GDTR, LDTR), the frame allocator, the bookkeeping of every LDT
// selector (owner, heap block state) and a process-shared robust mutex. The page directory, the
// page tables, the GDT and the LDT are real Intel-format bytes in physical frames.
//
// Linear layout made at boot:
//   00000000-0010FFFF  the system VM's real-mode memory, identity-mapped onto frames 0-10Fh
//   80000000-803FFFFF  system arena: GDT, TSS, page directory, LDT (80010000-8001FFFF)
//   80400000-BFFFFFFF  global heap arena: blocks and linear ranges of programs
//   F0000000-...       every frame of physical memory, in order (what DPMI 0800h hands out)
//
// Each program mirrors the 4 GB linear space in a reserved host range: a linear page becomes
// reachable at mirror_base + linear once a pointer into it is made (host_pointer), mapped from
// the frame its page-table entry names. So the bytes a program writes through a block's pointer
// are the bytes of that frame, in every program of the desktop.
//
// Every selector and linear range records the process that made it (pid and start time). The
// machine frees what a dead process left, when a program attaches and when memory runs short;
// a process killed while holding the lock leaves it usable (robust mutex).
#pragma once

#include "win16/core/IniFile.h"
#include "win16/vmm/BlockCache.h"
#include "win16/vmm/PointerMemo.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace win16::vmm {

struct SelectorRecord;

constexpr uint32_t kPageSize = 4096;

// A segment descriptor as its 8 bytes say (Intel format). `limit` is the highest valid offset,
// already scaled by the granularity bit.
struct Descriptor {
    uint32_t base = 0;
    uint32_t limit = 0;
    uint8_t access = 0;   // byte 5: present, DPL, S, type
    bool big = false;     // byte 6 bit 6 (D/B)

    bool present() const { return (access & 0x80) != 0; }
    static Descriptor decode(const uint8_t bytes[8]);
    // Picks byte or page granularity from the limit (page granularity above 0xFFFFF, with the
    // low 12 bits of such a limit taken as all ones).
    void encode(uint8_t bytes[8]) const;
};

// Access bytes the machine uses.
constexpr uint8_t kAccessData3 = 0xF2;    // present, DPL 3, data, writable
constexpr uint8_t kAccessCode3 = 0xFA;    // present, DPL 3, code, readable
constexpr uint8_t kAccessNotPresent = 0x72;

// A heap block as the machine keeps it (GlobalAlloc and its relatives work on these).
struct BlockInfo {
    uint16_t flags = 0;     // GMEM_* the block was made with (GMEM_MOVEABLE, GMEM_DISCARDABLE, ...)
    uint32_t size = 0;      // bytes the block holds (what GlobalSize reports); 0 when discarded
    uint32_t base = 0;      // linear base; 0 when discarded
    uint16_t locks = 0;     // lock count
    bool discarded = false; // no memory behind the handle (also a block made with 0 bytes)
};

class Machine final {
public:
    struct Options {
        std::filesystem::path dir;  // where the memory object and its lock file live
        uint32_t memory_kb = 16384; // used when this process boots the machine
        bool enhanced = true;
        std::vector<std::string> devices; // [386Enh] device= lines, in order
        uint32_t swap_kb = 0;             // paging file size when this process boots; 0: no paging
        std::filesystem::path swap_file;  // where it goes; empty: in `dir`
    };

    // The machine of this process's desktop (Prefix::current(): runtime directory, SYSTEM.INI),
    // booted or attached on first use. Never null; throws std::runtime_error when the memory
    // object cannot be made.
    static Machine& current();

    // What SYSTEM.INI says of the machine: [boot] mode=enhanced|standard (enhanced unless it says
    // standard), [386Enh] MemoryKB (16384 by default, clamped to 2048..262144), its device= lines
    // and MaxPagingFileSize in KB (4 times MemoryKB by default; 0 turns paging off).
    static Options options_from(const IniFile& system_ini);

    // Attaches to the machine in `options.dir`, booting it when no live program uses it.
    static std::unique_ptr<Machine> open(const Options& options);

    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // ---- configuration
    bool enhanced() const;                      // [boot] mode=enhanced (default) or standard
    const std::vector<std::string>& devices() const { return m_devices; }
    bool booted_here() const { return m_booted_here; } // this process laid the machine out

    // ---- physical memory
    uint32_t memory_size() const;               // bytes
    bool read_physical(uint32_t physical, void* out, size_t count) const;
    bool write_physical(uint32_t physical, const void* in, size_t count);
    // Host pointer to physical byte `physical` (the frame and what follows it); null beyond memory.
    uint8_t* physical_pointer(uint32_t physical) const;
    uint32_t free_frames() const;

    // ---- registers
    struct TableRegister {
        uint32_t base = 0;  // linear
        uint16_t limit = 0; // 16-bit, as SGDT stores it (the LDT's limit as its descriptor says)
    };
    uint32_t cr3() const;
    TableRegister gdtr() const;
    uint16_t ldtr() const;                  // a GDT selector
    TableRegister ldt() const;              // the LDT's linear base and limit
    uint64_t generation() const;            // bumped by every page-table change

    // ---- paging
    // Walks the page directory and table; nothing when a level is not present.
    std::optional<uint32_t> linear_to_physical(uint32_t linear) const;
    uint32_t page_directory_entry(uint32_t index) const;
    uint32_t page_table_entry(uint32_t linear) const; // 0 when its table is not present
    // The host address of `linear`, with [linear, linear + size) mapped in this program's mirror
    // as the page tables say now. Pages that are not present stay inaccessible.
    uint8_t* host_pointer(uint32_t linear, uint32_t size = 1);
    uint8_t* mirror_base() const { return m_mirror; }
    // The linear address that DPMI function 0800h gives for a physical range; nothing when the
    // range is empty or not entirely in physical memory.
    std::optional<uint32_t> map_physical(uint32_t physical, uint32_t size);
    // A fresh page-aligned linear range backed by fresh (zeroed) frames, owned by this process.
    std::optional<uint32_t> allocate_linear(uint32_t size);
    bool free_linear(uint32_t linear);

    // ---- virtual memory
    // Heap pages beyond physical memory live in the paging file. A page that is out has its
    // present bit clear and its slot in the entry; touching it through the mirror faults, and
    // the fault handler (SIGSEGV) brings it in, evicting another by a clock.
    uint32_t swap_slots() const;                // pages the paging file holds; 0: no paging
    uint32_t free_swap_slots() const;
    // Puts the page that holds `linear` out to the paging file now; false when it is not a
    // pageable page that is in, or the paging file is full.
    bool page_out(uint32_t linear);
    // Brings [linear, linear + size) in and maps it in this program's mirror, so that a system
    // call may read or write it there. False when a page of it is not there at all.
    // `for_writing`: the call will write there (a page that is clean gets marked written).
    bool make_resident(uint32_t linear, uint32_t size, bool for_writing);
    // For the fault handlers: a touch of `linear` through this program's mirror faulted (a write
    // when `write`). True when the page was brought in or mapped and the access may be retried.
    bool serve_fault(uint32_t linear, bool write);
    // For the handler of the shootdown signal: drops the page another program is evicting.
    void serve_shootdown();

    // ---- descriptors
    // A descriptor of the GDT (TI 0) or the LDT (TI 1); nothing beyond the table's limit.
    std::optional<Descriptor> descriptor(uint16_t selector) const;
    bool set_descriptor(uint16_t selector, const Descriptor& descriptor);

    // ---- selectors (LDT), owned by this process
    // A new selector with `descriptor`; 0 when the LDT is full.
    uint16_t allocate_selector(const Descriptor& descriptor);
    bool free_selector(uint16_t selector);      // false for a block's handle or a foreign one
    bool is_plain_selector(uint16_t selector) const; // made by allocate_selector
    // The LDT selector whose segment holds `linear`: the one with exactly that base if any, this
    // process's own before others'; 0 when none does.
    uint16_t selector_for_linear(uint32_t linear) const;

    // ---- global heap blocks (handles are LDT selectors with real descriptors)
    // 0 when the machine's memory (or the LDT) is used up. A size of 0 gives a discarded block.
    uint16_t allocate_block(uint32_t size, uint16_t flags);
    bool free_block(uint16_t handle);
    std::optional<BlockInfo> block(uint16_t handle) const;
    // Resizes keeping contents; `zero_fill` zeroes what the block gains. A locked block never
    // moves; another may when `may_move`. Size 0 discards. False (block unchanged) on failure.
    bool resize_block(uint16_t handle, uint32_t size, bool zero_fill, bool may_move);
    bool discard_block(uint16_t handle);        // refused while locked
    bool set_block_flags(uint16_t handle, uint16_t flags);
    // Adds `delta` to the lock count (never below 0); the new count, or -1 for a bad handle.
    int change_lock(uint16_t handle, int delta);
    // GlobalUnlock's count: one lock less; the new count, or -1 for a bad handle or one not locked.
    // Neither this nor lock_block takes the machine's lock when the block is steady and mapped.
    int unlock_block(uint16_t handle);

    // ---- this program's cache of freed blocks (GlobalAlloc and GlobalFree go through it)
    // A small block of this program, freed: kept with its storage and selector for a later
    // reuse_block instead of going back to the machine. False (nothing done) when it cannot be
    // kept; free_block then frees it. To every other call a kept block is a freed one.
    bool cache_block(uint16_t handle);
    // A kept block that fits `size`, made a block again with `flags` (zeroed for GMEM_ZEROINIT);
    // 0 when none fits. Neither takes the machine's lock.
    uint16_t reuse_block(uint32_t size, uint16_t flags);
    // Gives this program's kept blocks back to the machine. The machine takes them back itself
    // from every program when memory or selectors run short, and from a program that ended.
    void release_cache();

    // ---- far pointers
    // The selector a pointer at `linear` was last made with by this program (MAKELP, GlobalLock),
    // if it still covers `linear`; else selector_for_linear.
    uint16_t pointer_selector(uint32_t linear) const;
    // MAKELP: the host pointer for selector:offset with the segment mapped; null when the
    // selector is not present.
    uint8_t* far_pointer(uint16_t selector, uint32_t offset);
    // GlobalLock's pointer: counts the lock; null for a discarded block or a bad handle.
    uint8_t* lock_block(uint16_t handle);

    // ---- programs
    // Frees what dead processes left (blocks, selectors, linear ranges). Returns how many
    // selectors were freed.
    int sweep_dead_owners();
    // Frees every block, selector and range of this process (leave() does, at exit). Two
    // machine objects of one process are one program to the machine: either gives back all.
    void release_own();
    // Gives back what this process holds and, when no other program uses the machine any more,
    // removes its memory object. Done at exit and when the machine object goes.
    void leave();

    // Takes the machine's lock for several calls in a row (re-entrant on this thread).
    class Guard final {
    public:
        explicit Guard(const Machine& machine);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        const Machine& m_machine;
    };

    struct Header;

private:
    Machine() = default;
    void attach(const Options& options);
    void boot(const Options& options);
    void lock() const;
    void unlock() const;
    void repair();
    uint32_t* page_table_slot(uint32_t linear, bool create);
    bool allocate_frame(uint32_t& frame);
    void free_frame(uint32_t frame);
    uint32_t allocate_pages(uint32_t count); // linear base; 0 when there is no room
    void free_pages(uint32_t base, uint32_t count);
    bool grow_pages(uint32_t base, uint32_t have, uint32_t want);
    uint32_t allocate_storage(uint32_t bytes, bool& small, uint32_t& capacity); // 0: no room
    void free_storage(uint32_t base, uint32_t capacity, bool small);
    bool reclaim();
    int find_free_record();
    void write_ldt(int index, const Descriptor& descriptor);
    // lock counts (BlockLocks.cpp): a block that is not locked kept so while it changes
    bool claim_unlocked(SelectorRecord& record);
    void release_claim(SelectorRecord& record);
    bool mirror_current(uint32_t linear, uint32_t size) const;
    void clear_record(int index);
    int record_index(uint16_t selector) const;
    void note_pointer(uint32_t linear, uint16_t selector);
    bool descriptor_address(uint16_t selector, uint32_t& at) const;
    bool physical_of(uint32_t linear, uint32_t& physical) const;
    // paging (Paging.cpp)
    void boot_paging(const Options& options);
    void attach_paging();
    bool obtain_frame(uint32_t& frame, bool bringing_in);
    bool fresh_page(uint32_t* slot, uint32_t page);
    void drop_page(uint32_t* slot);
    bool evict_one(bool kept_only);
    bool mirror_writable(uint32_t page, uint32_t pte) const;
    void mark_written(uint32_t* entry);
    bool evict_frame(uint32_t frame);
    bool page_in(uint32_t page);
    bool shootdown(uint32_t page, uint32_t frame);
    bool others_may_map(uint64_t mask) const;
    void unmap_frame_pages(uint32_t frame, uint32_t count);
    void unmap_mirror_run(uint32_t page, uint32_t count);
    uint32_t* run_member(uint32_t frame);
    bool evict_run(uint32_t frame, bool kept_only);
    uint32_t allocate_slot_run(uint32_t want, uint32_t& first);
    bool write_frames(uint32_t frame, uint32_t count, uint32_t slot);
    uint32_t page_in_run(uint32_t page, bool write);
    uint32_t free_frame_run(uint32_t want, uint32_t& first) const;
    void take_frame(uint32_t frame);
    uint32_t read_frames(uint8_t* bytes, uint32_t count, uint32_t slot);
    void forget_mappers(uint32_t frame);
    void unmap_mirror_page(uint32_t page);
    void map_mirror_page(uint32_t page, uint32_t frame, bool writable);
    bool allocate_slot(uint32_t& slot);
    void free_slot(uint32_t slot);
    uint32_t available_pages() const;
    bool paging_file_intact() const;
    [[noreturn]] void paging_file_lost();
    [[noreturn]] void refuse_broken() const;
    uint64_t capacity() const; // bytes of memory and paging file
    bool zero_linear(uint32_t linear, uint32_t size);
    bool frame_for(uint32_t page, bool for_writing, uint32_t& frame);
    bool copy_linear(uint32_t to, uint32_t from, uint32_t size);
    void note_mapped(uint32_t page, uint32_t frame);
    bool mapping_known(uint32_t page, uint32_t frame) const;
    // the cache of freed blocks (BlockCache.cpp)
    bool cache_usable() const;
    uint32_t cache_budget() const;
    void refresh_cache();
    bool drop_cached(int index, bool even_busy);
    void take_back_caches();
    void store_descriptor(int index, const Descriptor& descriptor);


    Header* m_header = nullptr;
    uint8_t* m_physical = nullptr;   // frame 0 of the mapped object
    size_t m_object_size = 0;
    int m_fd = -1;
    std::filesystem::path m_lock_file;
    std::filesystem::path m_file;
    bool m_left = false;
    uint8_t* m_mirror = nullptr;     // 4 GB reservation
    uint32_t* m_mirrored = nullptr;  // per linear page: frame + 1 mapped in the mirror, 0 none
    uint32_t* m_incarnations = nullptr; // per linear page: the frame's incarnation when mapped
    uint32_t* m_dormant = nullptr;   // per linear page not mapped: frame + 1 still behind it, 0 none
    std::vector<std::string> m_devices;
    int m_swap_fd = -1;
    int m_slot = -1;                 // this object's entry in the header's process table
    int m_pid = 0;                   // the process that attached (a forked child only inherits it)
    bool m_booted_here = false;
    mutable int m_lock_depth = 0;
    mutable uint64_t m_lock_holds = 0;      // times this object took the lock
    mutable uint64_t m_intact_in_hold = ~uint64_t(0); // the hold in which the paging file was whole
    mutable unsigned long m_lock_thread = 0;
    PointerMemo m_pointers; // the selectors of made pointers
    mutable Descriptor m_ldt;          // the LDT's descriptor, decoded from the bytes in m_ldt_raw
    mutable uint64_t m_ldt_raw = 0;
    mutable bool m_ldt_decoded = false;
    BlockCache m_cache;                // this program's freed blocks kept for reuse
    mutable unsigned long m_cache_thread = 0; // the thread whose list m_cache is; 0: none yet
    uint32_t m_ldt_physical = 0;       // where the LDT's entries lie, when they are contiguous; 0: not
};

} // namespace win16::vmm
