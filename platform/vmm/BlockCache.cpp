// A program's cache of freed small blocks: GlobalFree keeps a block of its own, storage and
// selector, and the next GlobalAlloc that fits takes it back, both without the machine's lock.
//
// The record says who holds a block, in its first eight bytes (kind, small, flags, locks,
// changing), which change only by compare-and-swap here:
//   Block, ours     -> Cached + our tag   the block is the cache's (GlobalFree); its descriptor
//                                         is cleared right after
//   Cached + our tag -> Block             reused (GlobalAlloc); its descriptor is written after
//   Cached + tag     -> Free              taken back by the machine, under its lock, once the
//                                         descriptor is cleared (the program's last write to it)
// so a kept block is handed out once, to its program or back to the machine, never to both. The
// tag is the program's slot in the machine's process table; while Cached the record's owner stays
// the program, so a program that ends or is killed gives its kept blocks back as it gives its
// blocks (release_own, sweep_dead_owners), and repair() counts their storage as claimed.
// The program's own list (BlockCache) only says where to look; an entry the machine took back
// fails its swap and is dropped.
#include "win16/vmm/Machine.h"

#include "MachineHeader.h"
#include "Owner.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <pthread.h>

namespace win16::vmm {

namespace {

constexpr uint16_t kFlagZeroInit = 0x0040;    // GMEM_ZEROINIT
constexpr uint16_t kFlagDiscardable = 0x0100; // GMEM_DISCARDABLE
constexpr uint16_t kTagMark = 0x4000;         // tag: this bit and the process slot
constexpr uint32_t kBudget = 64 * 1024;       // bytes a program keeps at most

// The record's first eight bytes, changed as one word.
struct Head {
    RecordKind kind;
    uint8_t small;
    uint16_t flags;
    uint16_t locks;
    uint16_t changing;
};
static_assert(sizeof(Head) == 8 && offsetof(SelectorRecord, changing) == 6 && alignof(SelectorRecord) >= 8);

uint64_t* head_word(SelectorRecord& r)
{
    return reinterpret_cast<uint64_t*>(&r);
}

uint64_t pack(const Head& head)
{
    uint64_t word;
    std::memcpy(&word, &head, sizeof word);
    return word;
}

Head unpack(uint64_t word)
{
    Head head;
    std::memcpy(&head, &word, sizeof head);
    return head;
}

Head load_head(SelectorRecord& r)
{
    return unpack(__atomic_load_n(head_word(r), __ATOMIC_SEQ_CST));
}

bool swap_head(SelectorRecord& r, uint64_t& expected, const Head& desired)
{
    return __atomic_compare_exchange_n(head_word(r), &expected, pack(desired), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// The eight bytes Descriptor::encode writes, made as one word (byte 0 lowest): written byte by
// byte and read back whole, they would stall the store on every allocation.
uint64_t descriptor_word(const Descriptor& d)
{
    static_assert(std::endian::native == std::endian::little);
    bool pages = d.limit > 0xFFFFF;
    uint64_t raw = pages ? d.limit >> 12 : d.limit;
    uint64_t flags = ((raw >> 16) & 0x0F) | (d.big ? 0x40 : 0) | (pages ? 0x80 : 0);
    return (raw & 0xFFFF) | uint64_t(d.base & 0xFFFFFF) << 16 | uint64_t(d.access) << 40 | flags << 48 |
           uint64_t(d.base >> 24) << 56;
}

uint16_t selector_of(int index)
{
    return uint16_t(index << 3 | 7);
}

uint32_t round_up(uint32_t value, uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

} // namespace

bool Machine::cache_usable() const
{
    // A forked child shares the parent's list but is another program: it uses none.
    if (!m_header || m_left || m_slot < 0 || m_pid != current_pid())
        return false;
    // The list is the first calling thread's; other threads allocate and free the ordinary way.
    unsigned long self = static_cast<unsigned long>(pthread_self());
    unsigned long owner = __atomic_load_n(&m_cache_thread, __ATOMIC_RELAXED);
    if (owner == self)
        return true;
    return owner == 0 && __atomic_compare_exchange_n(&m_cache_thread, &owner, self, false, __ATOMIC_RELAXED,
                                                     __ATOMIC_RELAXED);
}

uint32_t Machine::cache_budget() const
{
    return std::min(kBudget, m_header->memory_size / 64);
}

// Entries the machine took back since the list was last looked at are dropped, so that they no
// longer count against the budget.
void Machine::refresh_cache()
{
    uint32_t epoch = __atomic_load_n(&m_header->cache_epoch, __ATOMIC_ACQUIRE);
    if (epoch == m_cache.epoch)
        return;
    m_cache.epoch = epoch;
    uint16_t tag = uint16_t(kTagMark | m_slot);
    for (uint32_t i = m_cache.count(); i-- > 0;) {
        Head head = load_head(m_header->selectors[m_cache[i].index]);
        if (head.kind != RecordKind::Cached || head.flags != tag)
            m_cache.remove(i);
    }
}

// The descriptor of LDT entry `index`, stored as one word where the LDT's place is known, so that
// a reader of the table never sees half of it.
void Machine::store_descriptor(int index, const Descriptor& descriptor)
{
    uint32_t ldt = __atomic_load_n(&m_ldt_physical, __ATOMIC_ACQUIRE);
    if (!ldt) {
        // The LDT lies in frames taken one after the other at boot; where it does not, every
        // entry is looked up. (Under the lock: the lookup keeps what it decoded.)
        Guard guard(*this);
        uint32_t first = 0, last = 0;
        if (!descriptor_address(0x0004, first) || !descriptor_address(uint16_t((kLdtEntries - 1) << 3 | 4), last) ||
            last != first + (kLdtEntries - 1) * 8 || first % 8 != 0) {
            set_descriptor(selector_of(index), descriptor);
            return;
        }
        ldt = first;
        __atomic_store_n(&m_ldt_physical, ldt, __ATOMIC_RELEASE);
    }
    __atomic_store_n(reinterpret_cast<uint64_t*>(m_physical + ldt + uint32_t(index) * 8), descriptor_word(descriptor),
                     __ATOMIC_RELEASE);
}

bool Machine::cache_block(uint16_t handle)
{
    if (!cache_usable())
        return false;
    int index = record_index(handle);
    if (index < 0)
        return false;
    SelectorRecord& r = m_header->selectors[index];
    uint64_t word = __atomic_load_n(head_word(r), __ATOMIC_SEQ_CST);
    Head head = unpack(word);
    // Discardable blocks are left to the machine, which may discard them at any moment.
    if (head.kind != RecordKind::Block || head.changing || (head.flags & kFlagDiscardable))
        return false;
    uint32_t base = __atomic_load_n(&r.base, __ATOMIC_SEQ_CST);
    uint32_t capacity = __atomic_load_n(&r.capacity, __ATOMIC_SEQ_CST);
    if (base == 0 || capacity == 0 || capacity > BlockCache::kLargestBlock)
        return false;
    Owner self = current_owner();
    if (r.owner.pid != self.pid || r.owner.start != self.start)
        return false; // another program's block: freed as it is
    refresh_cache();
    if (!m_cache.has_room(capacity, cache_budget()))
        return false;

    uint16_t tag = uint16_t(kTagMark | m_slot);
    Head kept{RecordKind::Cached, head.small, tag, 0, 0};
    uint64_t was = word;
    if (!swap_head(r, word, kept))
        return false; // changed meanwhile: freed the ordinary way
    if (r.owner.pid != self.pid || r.owner.start != self.start) {
        // Freed by another program and made anew between the look and the swap: not ours.
        uint64_t now = pack(kept);
        swap_head(r, now, unpack(was));
        return false;
    }
    // A pointer noted at its base stays noted: the selector answers for it again once reused,
    // and pointer_selector passes over it while its descriptor is clear.
    store_descriptor(index, Descriptor{});
    if (!__atomic_load_n(&m_header->caches_held, __ATOMIC_RELAXED))
        __atomic_store_n(&m_header->caches_held, 1u, __ATOMIC_RELAXED);
    m_cache.push({uint16_t(index), head.small != 0, capacity});
    return true;
}

uint16_t Machine::reuse_block(uint32_t size, uint16_t flags)
{
    if (size == 0 || size > BlockCache::kLargestBlock || !cache_usable() || m_cache.count() == 0)
        return 0;
    refresh_cache();
    uint32_t want = round_up(size, kGranule);
    // A kept block serves a request of its own kind (granules or pages) that would use at least
    // half of it.
    bool small = want <= kSmallBlockMax;
    uint32_t most = 2 * round_up(want, small ? kGranule : kPageSize);
    uint16_t tag = uint16_t(kTagMark | m_slot);
    for (uint32_t i = m_cache.count(); i-- > 0;) {
        BlockCache::Entry e = m_cache[i];
        if (e.small != small || e.capacity < want || e.capacity > most)
            continue;
        m_cache.remove(i);
        SelectorRecord& r = m_header->selectors[e.index];
        uint64_t expected = pack(Head{RecordKind::Cached, uint8_t(e.small), tag, 0, 0});
        Head made{RecordKind::Block, uint8_t(e.small), flags, 0, 0};
        bool taken = false;
        for (;;) {
            if (swap_head(r, expected, made)) {
                taken = true;
                break;
            }
            Head seen = unpack(expected);
            if (seen.kind != RecordKind::Cached || seen.flags != tag)
                break; // the machine took it back
            // else a stale locker's passing count: try again
        }
        if (!taken)
            continue;
        uint16_t handle = selector_of(e.index);
        uint32_t base = __atomic_load_n(&r.base, __ATOMIC_SEQ_CST);
        uint32_t capacity = __atomic_load_n(&r.capacity, __ATOMIC_SEQ_CST);
        if (base == 0 || capacity < want) {
            free_block(handle); // altered while kept (a stale handle's resize): not of use
            continue;
        }
        __atomic_store_n(&r.size, want, __ATOMIC_RELEASE);
        store_descriptor(e.index, Descriptor{base, want - 1, kAccessData3, false});
        if (flags & kFlagZeroInit) {
            // Through this program's mirror where its pages are mapped for writing, as the program
            // itself would write them; else through the frames, under the lock.
            bool writable = mirror_current(base, want);
            for (uint32_t p = base / kPageSize; writable && p <= (base + want - 1) / kPageSize; ++p)
                writable = (__atomic_load_n(&m_mirrored[p], __ATOMIC_RELAXED) & kMirroredWritable) != 0;
            if (writable) {
                std::memset(m_mirror + base, 0, want);
            } else {
                Guard guard(*this);
                if (!zero_linear(base, want)) {
                    free_block(handle);
                    return 0;
                }
            }
        }
        return handle;
    }
    return 0;
}

// Under the machine's lock: gives a kept block back to the machine; one whose descriptor its
// program has yet to clear only when `even_busy` (its program has ended). False when it is no
// kept block, or its program took it first.
bool Machine::drop_cached(int index, bool even_busy)
{
    SelectorRecord& r = m_header->selectors[index];
    uint64_t word = __atomic_load_n(head_word(r), __ATOMIC_SEQ_CST);
    Head head = unpack(word);
    if (head.kind != RecordKind::Cached)
        return false;
    if (!even_busy) {
        auto d = descriptor(selector_of(index));
        if (d && d->present())
            return false;
    }
    if (!swap_head(r, word, Head{RecordKind::Free, 0, 0, 0, 0}))
        return false;
    uint32_t base = r.base, capacity = r.capacity;
    clear_record(index);
    free_storage(base, capacity, head.small != 0);
    return true;
}

// Under the machine's lock: memory or selectors ran short, so every program's kept blocks go back.
void Machine::take_back_caches()
{
    Header& h = *m_header;
    __atomic_store_n(&h.caches_held, 0u, __ATOMIC_SEQ_CST);
    for (uint32_t i = kFirstHeapSelectorIndex; i < kLdtEntries; ++i)
        if (h.selectors[i].kind == RecordKind::Cached)
            drop_cached(int(i), false);
    __atomic_add_fetch(&h.cache_epoch, 1u, __ATOMIC_RELEASE);
}

void Machine::release_cache()
{
    if (!cache_usable())
        return;
    Guard guard(*this);
    uint16_t tag = uint16_t(kTagMark | m_slot);
    for (uint32_t i = 0; i < m_cache.count(); ++i) {
        int index = m_cache[i].index;
        if (load_head(m_header->selectors[index]).flags == tag)
            drop_cached(index, false);
    }
    m_cache.clear();
}

} // namespace win16::vmm
