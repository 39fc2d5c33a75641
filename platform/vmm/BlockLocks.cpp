// Lock counts of heap blocks, taken and dropped without the machine's lock.
//
// GlobalLock and GlobalUnlock are the calls a program makes most; they only count. The count sits
// in the block's record and changes by compare-and-swap. What must not happen to a locked block
// (discarding it, moving it) is done under the machine's lock by claim_unlocked: it raises the
// record's `changing` mark and only then reads the count, while a locker raises the count and
// only then reads the mark (both sequentially consistent), so one of them always sees the other.
// A locker that meets a mark, or a block without memory, takes the machine's lock and looks again
// once the change is done. A program killed with a mark raised leaves the lock to be repaired,
// and the repair drops every mark.
#include "win16/vmm/Machine.h"

#include "MachineHeader.h"

#include <algorithm>
#include <type_traits>

namespace win16::vmm {

namespace {

// One up (saturating at 0xFFFF, as the count in GlobalFlags does) or one down (never below 0).
// Whether it changed.
bool step_count(uint16_t* locks, int delta)
{
    uint16_t now = __atomic_load_n(locks, __ATOMIC_SEQ_CST);
    for (;;) {
        if ((delta > 0 && now == 0xFFFF) || (delta < 0 && now == 0))
            return false;
        uint16_t next = uint16_t(now + delta);
        if (__atomic_compare_exchange_n(locks, &now, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
}

// The record's kind read atomically through its byte, since clang's builtins take integers only.
RecordKind kind_of(const SelectorRecord& r, int order)
{
    using Byte = std::underlying_type_t<RecordKind>;
    return static_cast<RecordKind>(__atomic_load_n(reinterpret_cast<const Byte*>(&r.kind), order));
}

} // namespace

bool Machine::claim_unlocked(SelectorRecord& r)
{
    __atomic_store_n(&r.changing, uint16_t(1), __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&r.locks, __ATOMIC_SEQ_CST) == 0)
        return true;
    __atomic_store_n(&r.changing, uint16_t(0), __ATOMIC_SEQ_CST);
    return false;
}

void Machine::release_claim(SelectorRecord& r)
{
    __atomic_store_n(&r.changing, uint16_t(0), __ATOMIC_RELEASE);
}

// Whether this program's mirror maps [linear, linear + size) as the page tables say now. Read
// without the machine's lock: an entry that changes after it was read belongs to a page being
// paged out, and the program's mirror loses that page through the shootdown.
bool Machine::mirror_current(uint32_t linear, uint32_t size) const
{
    const Header& h = *m_header;
    uint32_t first = linear / kPageSize;
    uint32_t last = uint32_t((uint64_t(linear) + std::max<uint32_t>(size, 1) - 1) / kPageSize);
    const auto* directory = reinterpret_cast<const uint32_t*>(m_physical + (h.cr3 & kPteFrameMask));
    uint32_t table_index = ~0u;
    const uint32_t* table = nullptr;
    for (uint32_t page = first; page <= last; ++page) {
        if (page >> 10 != table_index) {
            table_index = page >> 10;
            uint32_t pde = __atomic_load_n(&directory[table_index], __ATOMIC_ACQUIRE);
            if (!(pde & kPtePresent) || (pde & kPteFrameMask) + kPageSize > h.memory_size)
                return false;
            table = reinterpret_cast<const uint32_t*>(m_physical + (pde & kPteFrameMask));
        }
        uint32_t pte = __atomic_load_n(&table[page & 0x3FF], __ATOMIC_ACQUIRE);
        uint32_t frame = pte >> 12;
        if (!(pte & kPtePresent) || frame >= h.frames)
            return false;
        uint32_t want = (frame + 1) | (mirror_writable(page, pte) ? kMirroredWritable : 0);
        if (__atomic_load_n(&m_mirrored[page], __ATOMIC_RELAXED) != want || !mapping_known(page, frame))
            return false;
    }
    return true;
}

uint8_t* Machine::lock_block(uint16_t handle)
{
    int index = record_index(handle);
    if (index < 0)
        return nullptr;
    SelectorRecord& r = m_header->selectors[index];
    if (kind_of(r, __ATOMIC_ACQUIRE) != RecordKind::Block)
        return nullptr;
    bool counted = step_count(&r.locks, +1);
    uint32_t base = __atomic_load_n(&r.base, __ATOMIC_SEQ_CST);
    uint32_t size = __atomic_load_n(&r.size, __ATOMIC_SEQ_CST);
    bool steady = __atomic_load_n(&r.changing, __ATOMIC_SEQ_CST) == 0 &&
                  kind_of(r, __ATOMIC_SEQ_CST) == RecordKind::Block && base != 0;
    if (steady && base >= kHeapArena && uint64_t(base) + size <= kHeapArenaEnd && mirror_current(base, size)) {
        m_pointers.note(base, handle);
        return m_mirror + base;
    }
    if (counted)
        step_count(&r.locks, -1);

    // The block is changing, has no memory or is not mapped here yet: as under the lock.
    Guard guard(*this);
    if (r.kind != RecordKind::Block || r.base == 0)
        return nullptr;
    step_count(&r.locks, +1);
    note_pointer(r.base, handle);
    return host_pointer(r.base, r.size);
}

int Machine::unlock_block(uint16_t handle)
{
    int index = record_index(handle);
    if (index < 0)
        return -1;
    SelectorRecord& r = m_header->selectors[index];
    if (kind_of(r, __ATOMIC_ACQUIRE) != RecordKind::Block)
        return -1;
    if (!step_count(&r.locks, -1))
        return -1;
    return __atomic_load_n(&r.locks, __ATOMIC_SEQ_CST);
}

} // namespace win16::vmm
