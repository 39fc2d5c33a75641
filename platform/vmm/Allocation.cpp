// The machine's allocators: frames, heap-arena pages, LDT selectors and global heap blocks, and
// the sweep of what dead processes left behind.
#include "win16/vmm/Machine.h"

#include "MachineHeader.h"
#include "Owner.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace win16::vmm {

namespace {

// Serves memory requests top down: a block takes a free LDT record, then storage for it, either
// granules of a shared slab page or whole pages, and last a descriptor that makes the storage
// reachable through the record's selector. The bitmaps, records, hints and free counts live in one
// header used by several processes, so the entry points take a Guard, and helpers such as
// allocate_storage and reclaim rely on the one their caller holds. Guards nest, since entry points
// call each other. When a request fails, the holdings of dead processes, cached blocks and
// discardable blocks are given up before it is tried again. After a holder of the lock has died,
// repair derives the maps and counts afresh from the records and page tables.
constexpr uint16_t kFlagDiscardable = 0x0100; // GMEM_DISCARDABLE
constexpr uint32_t kHeapFirstPage = kHeapArena / kPageSize;
// One past the last page of the arena, so loops compare with less-than.
constexpr uint32_t kHeapEndPage = kHeapArenaEnd / kPageSize;

// The low three bits are the LDT bit (4) and privilege level 3. Index 32 gives 0x107, and
// record_index shifts it back to 32.
uint16_t selector_of(int index)
{
    return uint16_t(index << 3 | 7);
}

// The system hands a pid out again once its process is gone, so start has to match as well.
bool same_owner(const Owner& a, const Owner& b)
{
    return a.pid == b.pid && a.start == b.start;
}

// The sum is taken in 64 bits so that it cannot wrap before the division; the rounded result must
// still fit in 32. With a unit of 32, 33 becomes 64, 64 stays 64 and 0 stays 0.
uint32_t round_up(uint64_t value, uint32_t unit)
{
    return uint32_t((value + unit - 1) / unit * unit);
}

} // namespace

// ---------------------------------------------------------------- frames

bool Machine::allocate_frame(uint32_t& frame)
{
    // First fit on the bitmap, where a set bit is a frame in use. The search starts with the whole
    // word that holds the hint, so free frames just below the hint are found too.
    Header& h = *m_header;
    if (h.free_frames == 0)
        return false;
    for (uint32_t word = h.frame_hint / 64; word < (h.frames + 63) / 64; ++word) {
        // A full word has to be skipped first: the count of trailing zeros below is undefined for
        // zero.
        uint64_t bits = h.frame_bitmap[word];
        if (bits == ~uint64_t(0))
            continue;
        // The lowest clear bit is the lowest free frame of the word. Word 2 with its bits 0 to 2
        // set gives 2 * 64 + 3 = frame 131.
        uint32_t f = word * 64 + uint32_t(__builtin_ctzll(~bits));
        // The last word can have bits for frames that do not exist. If its lowest clear bit is one
        // of those, no frame is left.
        if (f >= h.frames)
            break;
        h.frame_bitmap[word] |= uint64_t(1) << (f % 64);
        renew(h.frame_info[f]);
        --h.free_frames;
        h.frame_hint = f + 1;
        frame = f;
        return true;
    }
    return false;
}

void Machine::free_frame(uint32_t frame)
{
    // Frames of the system part and numbers past the end are ignored.
    Header& h = *m_header;
    if (frame < h.system_frames || frame >= h.frames)
        return;
    uint64_t bit = uint64_t(1) << (frame % 64);
    // A frame that is already free must not be counted a second time, or free_frames would promise
    // more than the bitmap holds.
    if (!(h.frame_bitmap[frame / 64] & bit))
        return;
    h.frame_bitmap[frame / 64] &= ~bit;
    renew(h.frame_info[frame]);
    ++h.free_frames;
    // The hint has to come down with the freed frame, since allocate_frame does not look at words
    // before it.
    h.frame_hint = std::min(h.frame_hint, frame);
}

// ---------------------------------------------------------------- heap-arena pages

// `count` consecutive free linear pages of the heap arena, each backed by a fresh frame or, beyond
// physical memory, by a slot of the paging file.
uint32_t Machine::allocate_pages(uint32_t count)
{
    Header& h = *m_header;
    // A return of 0 means failure. Failing here, before the scan, changes nothing.
    if (count == 0 || count > available_pages())
        return 0;
    uint32_t run = 0;
    uint32_t page = std::max(h.linear_hint, kHeapFirstPage);
    for (; page < kHeapEndPage && run < count; ++page) {
        // One directory entry covers 1024 pages, so the page number shifted by 10 is its index.
        uint32_t pde = page_directory_entry(page >> 10);
        if (!(pde & kPtePresent)) {
            // Without a page table all pages up to the next table are free, so they join the run
            // in one step, but no more than are still needed. The loop adds the last one itself:
            // from page 0x80005 with 3 wanted, take is 3, page goes to 0x80007 and then 0x80008,
            // and first comes out as 0x80005.
            uint32_t stop = std::min(((page >> 10) + 1) << 10, kHeapEndPage);
            uint32_t take = std::min(stop - page, count - run);
            run += take;
            page += take - 1;
            continue;
        }
        // An entry that is not zero takes the page even when it is not present, since the page may
        // be out in the paging file. It breaks the run, which starts again at 0.
        run = page_table_entry(page * kPageSize) == 0 ? run + 1 : 0;
    }
    if (run < count)
        return 0;
    // The loop has stepped one past the run when it ends.
    uint32_t first = page - count;

    // New page tables come out of the same frames: make sure all of it fits before changing anything.
    uint32_t tables = 0;
    // A run can cross from one table into the next, and each table that is missing costs a frame
    // of its own.
    for (uint32_t t = first >> 10; t <= (first + count - 1) >> 10; ++t)
        tables += (page_directory_entry(t) & kPtePresent) ? 0 : 1;
    if (count + tables > available_pages())
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t* slot = page_table_slot((first + i) * kPageSize, true);
        if (!slot || !fresh_page(slot, first + i)) {
            // A directory entry that names no frame of memory, or no page could be evicted:
            // undo and refuse.
            free_pages(first * kPageSize, i);
            return 0;
        }
    }
    // The hint moves up only if the run began exactly there. With the hint at 100, pages 100 and
    // 101 free and 102 taken, a request for 4 lands at 103, and the hint stays at 100 so that the
    // two free pages are still found.
    if (h.linear_hint == first || h.linear_hint < kHeapFirstPage)
        h.linear_hint = first + count;
    ++h.generation;
    return first * kPageSize;
}

void Machine::free_pages(uint32_t base, uint32_t count)
{
    // A page without a page table is passed over, so a range that is only partly mapped can be
    // given here.
    Header& h = *m_header;
    uint32_t first = base / kPageSize;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t* slot = page_table_slot((first + i) * kPageSize, false);
        if (slot)
            drop_page(slot);
    }
    // allocate_pages starts at the hint, so freed pages below it would otherwise not be used
    // again.
    h.linear_hint = std::min(h.linear_hint, first);
    // allocate_pages, grow_pages and repair count this up too: a change in the arena's mapping
    // shows as a new generation.
    ++h.generation;
}

// Extends pages [base, base + have) to `want` pages in place, if the pages after it are free.
bool Machine::grow_pages(uint32_t base, uint32_t have, uint32_t want)
{
    // The caller must want more than it has, as the difference is taken unsigned below.
    // resize_block gets here only with a size beyond the block's capacity.
    Header& h = *m_header;
    uint32_t first = base / kPageSize;
    // Summed in 64 bits, so that a huge want cannot wrap round and pass.
    if (uint64_t(first) + want > kHeapEndPage)
        return false;
    uint32_t tables = 0;
    for (uint32_t p = first + have; p < first + want; ++p) {
        if (!(page_directory_entry(p >> 10) & kPtePresent)) {
            // A missing table is counted once: at its first page, or at the first new page when
            // growth begins in the middle of it. Growing over 0x403FE to 0x40401 with both tables
            // missing counts at 0x403FE and at 0x40400, so two.
            if ((p & 0x3FF) == 0 || p == first + have)
                ++tables;
        } else if (page_table_entry(p * kPageSize) != 0) {
            return false;
        }
    }
    if (want - have + tables > available_pages())
        return false;
    for (uint32_t p = first + have; p < first + want; ++p) {
        uint32_t* slot = page_table_slot(p * kPageSize, true);
        if (!slot || !fresh_page(slot, p)) {
            // Only the pages added so far are taken back; the block's earlier pages keep their
            // contents.
            free_pages((first + have) * kPageSize, p - first - have);
            return false;
        }
    }
    ++h.generation;
    return true;
}

// ---------------------------------------------------------------- block storage

// Small blocks take 32-byte granules of shared pages; others whole pages.
uint32_t Machine::allocate_storage(uint32_t bytes, bool& small, uint32_t& capacity)
{
    // On success capacity is what was really taken, and free_storage must be given the same
    // capacity and small flag again. A small request of 33 bytes takes two granules, capacity 64.
    // The large path sets capacity even when no pages were found, so a caller has to test the
    // returned base first.
    Header& h = *m_header;
    if (bytes > kSmallBlockMax) {
        uint32_t pages = round_up(bytes, kPageSize) / kPageSize;
        auto base = allocate_pages(pages);
        small = false;
        capacity = pages * kPageSize;
        return base;
    }
    uint32_t granules = round_up(bytes, kGranule) / kGranule;
    // The first run of `granules` free granules in a slab, found on its 128-bit map.
    using Bits = unsigned __int128;
    // A mask with one bit for each granule wanted: 3 gives binary 111. A shift by the full 128
    // bits would be undefined, so that case is set apart.
    const Bits run = granules >= 128 ? ~Bits(0) : (Bits(1) << granules) - 1;
    auto fits = [&](const Slab& slab, uint32_t& at) {
        Bits used = Bits(slab.used[0]) | Bits(slab.used[1]) << 64;
        // Too few free granules in total rules the slab out without trying each position.
        if (128 - uint32_t(__builtin_popcountll(slab.used[0]) + __builtin_popcountll(slab.used[1])) < granules)
            return false;
        // With granules 0, 1 and 3 used and two wanted, starts 0 to 3 each hit a used one and
        // start 4 fits. Granule 2 stays free for a block of one.
        for (uint32_t start = 0; start + granules <= 128; ++start) {
            if (((used >> start) & run) == 0) {
                at = start;
                return true;
            }
        }
        return false;
    };
    int chosen = -1;
    uint32_t at = 0;
    // slab_high is one past the highest slab slot that was put to use. Slots below it whose page
    // is 0 have been given up and are skipped.
    for (uint32_t i = 0; i < h.slab_high && chosen < 0; ++i) {
        if (h.slabs[i].page && fits(h.slabs[i], at))
            chosen = int(i);
    }
    if (chosen < 0) {
        // No slab has room, so a new one is made, in the first empty slot, which may be one given
        // up earlier.
        for (uint32_t i = 0; i < kMaxSlabs && chosen < 0; ++i) {
            if (h.slabs[i].page == 0)
                chosen = int(i);
        }
        if (chosen < 0)
            return 0;
        auto page = allocate_pages(1);
        if (!page)
            return 0;
        h.slabs[chosen] = Slab{page, 0, {0, 0}};
        h.slab_high = std::max(h.slab_high, uint32_t(chosen) + 1);
        at = 0;
    }
    Slab& slab = h.slabs[chosen];
    for (uint32_t g = at; g < at + granules; ++g)
        slab.used[g / 64] |= uint64_t(1) << (g % 64);
    small = true;
    capacity = granules * kGranule;
    // The address lies inside the slab's page: granule 3 is 96 bytes in.
    return slab.page + at * kGranule;
}

void Machine::free_storage(uint32_t base, uint32_t capacity, bool small)
{
    Header& h = *m_header;
    // A discarded block has neither base nor capacity, and freeing it comes through here with
    // nothing to do.
    if (base == 0 || capacity == 0)
        return;
    if (!small) {
        free_pages(base, capacity / kPageSize);
        return;
    }
    // Slabs are one page each, so clearing the low 12 bits of the address gives the page to look
    // for.
    uint32_t page = base & kPteFrameMask;
    for (uint32_t i = 0; i < h.slab_high; ++i) {
        Slab& slab = h.slabs[i];
        if (slab.page != page)
            continue;
        uint32_t first = (base & 0xFFF) / kGranule;
        for (uint32_t g = first; g < first + capacity / kGranule && g < 128; ++g)
            slab.used[g / 64] &= ~(uint64_t(1) << (g % 64));
        // An empty slab gives its page back at once. Clearing the slot sets its page to 0, which
        // marks it as free for allocate_storage.
        if (slab.used[0] == 0 && slab.used[1] == 0) {
            free_pages(slab.page, 1);
            slab = Slab{};
        }
        return;
    }
}

// ---------------------------------------------------------------- LDT records

int Machine::find_free_record()
{
    // The hint moves past the record found although the record is still Free. A caller that gives
    // up before filling it must lower the hint again, as allocate_block does, or the record is
    // passed over.
    Header& h = *m_header;
    for (uint32_t i = std::max(h.selector_hint, kFirstHeapSelectorIndex); i < kLdtEntries; ++i) {
        if (h.selectors[i].kind == RecordKind::Free) {
            h.selector_hint = i + 1;
            return int(i);
        }
    }
    return -1;
}

void Machine::write_ldt(int index, const Descriptor& descriptor)
{
    store_descriptor(index, descriptor); // where the LDT lies is known: no walk to find the entry
}

// Only the record and its descriptor go. Storage is not freed here, so free_block copies base and
// capacity out first.
void Machine::clear_record(int index)
{
    Header& h = *m_header;
    // Pointers made at the block's base go with it; others that named this selector are found
    // stale when looked up (pointer_selector checks what it finds).
    m_pointers.forget(h.selectors[index].base, selector_of(index));
    h.selectors[index] = SelectorRecord{};
    write_ldt(index, Descriptor{});
    h.selector_hint = std::min(h.selector_hint, uint32_t(index));
}

int Machine::record_index(uint16_t selector) const
{
    // Bit 2 set means the LDT; a GDT selector has no record. The privilege bits are dropped, so
    // 0x104 and 0x107 both give index 32.
    if (!(selector & 4))
        return -1;
    int index = selector >> 3;
    // Entries below the first heap index are not handed out here, so a selector naming one is
    // refused.
    if (index < int(kFirstHeapSelectorIndex) || index >= int(kLdtEntries))
        return -1;
    return index;
}

uint16_t Machine::allocate_selector(const Descriptor& descriptor)
{
    Guard guard(*this);
    // A full table is not yet a refusal: records of dead processes are freed first, then what live
    // programs hold in their caches.
    int index = find_free_record();
    if (index < 0 && sweep_dead_owners() > 0)
        index = find_free_record();
    if (index < 0 && m_header->caches_held) {
        take_back_caches();
        index = find_free_record();
    }
    if (index < 0)
        return 0;
    // The record keeps only kind and owner, and its base stays 0; where the selector points is in
    // the descriptor alone. The owner lets sweep_dead_owners free it when the process is gone.
    SelectorRecord& r = m_header->selectors[index];
    r = SelectorRecord{};
    r.kind = RecordKind::Selector;
    r.owner = current_owner();
    write_ldt(index, descriptor);
    return selector_of(index);
}

bool Machine::free_selector(uint16_t selector)
{
    Guard guard(*this);
    int index = record_index(selector);
    if (index < 0)
        return false;
    SelectorRecord& r = m_header->selectors[index];
    // A block's handle is refused here, since clearing its record alone would leave its storage
    // without a claim.
    if (r.kind != RecordKind::Selector)
        return false;
    // A selector of another process may be freed only once that process is dead.
    if (!same_owner(r.owner, current_owner()) && owner_alive(r.owner))
        return false;
    clear_record(index);
    return true;
}

bool Machine::is_plain_selector(uint16_t selector) const
{
    Guard guard(*this);
    int index = record_index(selector);
    return index >= 0 && m_header->selectors[index].kind == RecordKind::Selector;
}

uint16_t Machine::selector_for_linear(uint32_t linear) const
{
    Guard guard(*this);
    // Several selectors can cover one address. A base exactly at it counts 2 and being the
    // caller's own counts 1, so another program's block that starts there (2) beats the caller's
    // own that merely contains it (1). On a tie the lowest index stays.
    Owner self = current_owner();
    int best = -1, best_score = -1;
    for (uint32_t i = kFirstHeapSelectorIndex; i < kLdtEntries; ++i) {
        const SelectorRecord& r = m_header->selectors[i];
        if (r.kind != RecordKind::Selector && r.kind != RecordKind::Block)
            continue;
        auto d = descriptor(selector_of(int(i)));
        // The limit is the last valid offset, so the end is included, and the sum is made in 64
        // bits because base plus limit can pass 4 GiB.
        if (!d || !d->present() || linear < d->base || uint64_t(linear) > uint64_t(d->base) + d->limit)
            continue;
        int score = (d->base == linear ? 2 : 0) + (same_owner(r.owner, self) ? 1 : 0);
        if (score > best_score) {
            best = int(i);
            best_score = score;
        }
    }
    return best < 0 ? 0 : selector_of(best);
}

// ---------------------------------------------------------------- blocks

uint16_t Machine::allocate_block(uint32_t size, uint16_t flags)
{
    Guard guard(*this);
    Header& h = *m_header;
    if (size > capacity())
        return 0;
    int index = find_free_record();
    if (index < 0 && sweep_dead_owners() > 0)
        index = find_free_record();
    if (index < 0 && m_header->caches_held) {
        take_back_caches();
        index = find_free_record();
    }
    if (index < 0)
        return 0;
    // The record is built aside and stored only when everything has worked. Until then the entry
    // stays Free, and if the process dies here, repair finds storage that no record claims and
    // takes it back.
    SelectorRecord r{};
    r.kind = RecordKind::Block;
    r.flags = flags;
    r.owner = current_owner();
    // A size of 0 still gives a valid handle, with a descriptor that is not present, just like a
    // discarded block. resize_block can give it memory later.
    Descriptor d{0, 0, kAccessNotPresent, false};
    // Memory runs short: what programs keep in their caches goes back before anything is paged out.
    if (size > 0 && h.caches_held && h.free_frames < h.frames / 16)
        take_back_caches();
    if (size > 0) {
        bool small = false;
        uint32_t capacity = 0;
        auto base = allocate_storage(size, small, capacity);
        if (!base && reclaim())
            base = allocate_storage(size, small, capacity);
        if (!base) {
            // find_free_record has moved the hint past this record, which is still free.
            h.selector_hint = std::min(h.selector_hint, uint32_t(index));
            return 0;
        }
        r.small = small;
        r.base = base;
        r.capacity = capacity;
        // The program sees the size rounded to granules, not the full capacity: 5000 bytes take
        // two pages, capacity 8192, with size 5024 and limit 5023.
        r.size = round_up(size, kGranule);
        if ((flags & 0x0040) && !zero_linear(r.base, r.size)) { // GMEM_ZEROINIT
            free_storage(base, capacity, small);
            h.selector_hint = std::min(h.selector_hint, uint32_t(index));
            return 0;
        }
        d = Descriptor{r.base, r.size - 1, kAccessData3, false};
    }
    h.selectors[index] = r;
    write_ldt(index, d);
    return selector_of(index);
}

std::optional<BlockInfo> Machine::block(uint16_t handle) const
{
    Guard guard(*this);
    int index = record_index(handle);
    if (index < 0 || m_header->selectors[index].kind != RecordKind::Block)
        return std::nullopt;
    const SelectorRecord& r = m_header->selectors[index];
    BlockInfo info;
    info.flags = r.flags;
    info.size = r.size;
    info.base = r.base;
    info.locks = r.locks;
    // A block allocated with size 0 also reports itself as discarded.
    info.discarded = r.base == 0;
    return info;
}

bool Machine::free_block(uint16_t handle)
{
    Guard guard(*this);
    int index = record_index(handle);
    if (index < 0 || m_header->selectors[index].kind != RecordKind::Block)
        return false;
    // Neither the lock count nor the owner is tested, and sweep_dead_owners needs that to free
    // what a dead program left locked.
    SelectorRecord& r = m_header->selectors[index];
    uint32_t base = r.base, capacity = r.capacity;
    bool small = r.small;
    // The record goes before the storage. If the process dies in between, repair reclaims the
    // storage as unclaimed; the other way round, a record would still name pages already given
    // back.
    clear_record(index);
    free_storage(base, capacity, small);
    return true;
}

bool Machine::resize_block(uint16_t handle, uint32_t size, bool zero_fill, bool may_move)
{
    // The cheapest way is tried first: staying within the capacity, then adding pages in place,
    // then moving to new storage. The handle stays the same in each case.
    Guard guard(*this);
    Header& h = *m_header;
    int index = record_index(handle);
    if (index < 0 || h.selectors[index].kind != RecordKind::Block || size > capacity())
        return false;
    SelectorRecord& r = h.selectors[index];
    // Size 0 drops the memory but keeps the handle, and fails if the block cannot be claimed.
    if (size == 0)
        return discard_block(handle);

    uint32_t want = round_up(size, kGranule);
    uint32_t old_size = r.size;
    // Zeroes what was gained, then publishes size and limit. If zeroing fails, the record's size
    // and the descriptor are still the old ones.
    auto finish = [&] {
        if (zero_fill && want > old_size && !zero_linear(r.base + old_size, want - old_size))
            return false;
        r.size = want;
        write_ldt(index, Descriptor{r.base, want - 1, kAccessData3, false});
        return true;
    };

    if (r.base == 0) {
        // A discarded block gets fresh memory behind the same handle.
        bool small = false;
        uint32_t capacity = 0;
        auto base = allocate_storage(want, small, capacity);
        if (!base && reclaim())
            base = allocate_storage(want, small, capacity);
        if (!base)
            return false;
        // finish works on the record's base, so the new storage has to be entered before it runs.
        r.base = base;
        r.small = small;
        r.capacity = capacity;
        // Nothing of the old contents is left, so zeroing, if wanted, must start at the beginning.
        // A block allocated with GMEM_ZEROINIT gets zeroed memory again even if the caller did not
        // ask.
        old_size = 0;
        zero_fill = zero_fill || (r.flags & 0x0040);
        if (finish())
            return true;
        free_storage(r.base, r.capacity, r.small);
        // Back to the discarded state, so that the record does not name storage just freed.
        r.base = r.capacity = 0;
        r.small = 0;
        return false;
    }
    if (want <= r.capacity) {
        // Whole pages past the new end go back: three pages cut to 5000 bytes keep 8192 and free
        // one. A small block keeps all its granules and only its limit shrinks.
        if (!r.small && round_up(want, kPageSize) < r.capacity) {
            uint32_t keep = round_up(want, kPageSize);
            free_pages(r.base + keep, (r.capacity - keep) / kPageSize);
            r.capacity = keep;
        }
        return finish();
    }
    // Only blocks of whole pages can grow in place; a small one has to move.
    if (!r.small && want > kSmallBlockMax) {
        uint32_t have = r.capacity / kPageSize, pages = round_up(want, kPageSize) / kPageSize;
        if (grow_pages(r.base, have, pages)) {
            r.capacity = pages * kPageSize;
            return finish();
        }
    }
    // From here on no program may lock the block until it has moved.
    if (!may_move || !claim_unlocked(r))
        return false;
    bool small = false;
    uint32_t capacity = 0;
    auto base = allocate_storage(want, small, capacity);
    if (!base) {
        // The block itself must not be discarded to make room for its own move.
        change_lock(handle, +1);
        // reclaim passes over blocks with a lock count, which is what the extra lock is for.
        bool more = reclaim();
        change_lock(handle, -1);
        if (more)
            base = allocate_storage(want, small, capacity);
    }
    if (!base) {
        // Each way out from here on has to release the claim taken above.
        release_claim(r);
        return false;
    }
    // The new storage is filled before the block takes it, so that a page that cannot be brought
    // in leaves the block as it was.
    uint32_t kept = std::min(old_size, want);
    if (!copy_linear(base, r.base, kept) || (zero_fill && !zero_linear(base + kept, want - kept))) {
        free_storage(base, capacity, small);
        release_claim(r);
        return false;
    }
    free_storage(r.base, r.capacity, r.small);
    r.base = base;
    r.small = small;
    r.capacity = capacity;
    // The tail is already zeroed in the new storage. With this off, finish has no step that can
    // fail, so its result need not be looked at.
    zero_fill = false;
    finish();
    release_claim(r);
    return true;
}

bool Machine::discard_block(uint16_t handle)
{
    Guard guard(*this);
    int index = record_index(handle);
    if (index < 0 || m_header->selectors[index].kind != RecordKind::Block)
        return false;
    SelectorRecord& r = m_header->selectors[index];
    if (!claim_unlocked(r))
        return false;
    free_storage(r.base, r.capacity, r.small);
    // A base of 0 is the mark of a discarded block, which block and resize_block test. The handle
    // and its flags stay.
    __atomic_store_n(&r.base, 0u, __ATOMIC_SEQ_CST);
    r.size = 0;
    r.capacity = 0;
    r.small = 0;
    write_ldt(index, Descriptor{0, 0, kAccessNotPresent, false});
    release_claim(r);
    return true;
}

bool Machine::set_block_flags(uint16_t handle, uint16_t flags)
{
    Guard guard(*this);
    int index = record_index(handle);
    if (index < 0 || m_header->selectors[index].kind != RecordKind::Block)
        return false;
    // The whole flag word is replaced. It decides later whether reclaim may discard the block and
    // whether resize_block zeroes it on refilling.
    m_header->selectors[index].flags = flags;
    return true;
}

int Machine::change_lock(uint16_t handle, int delta)
{
    Guard guard(*this);
    int index = record_index(handle);
    if (index < 0 || m_header->selectors[index].kind != RecordKind::Block)
        return -1;
    uint16_t* count = &m_header->selectors[index].locks;
    // The count stops at 0 and 65535 rather than wrapping, so an unlock too many leaves 0. A
    // failed exchange loads the current count into now, and the next turn computes from that, so a
    // change made meanwhile is not lost. The -1 above cannot be mistaken for a count.
    uint16_t now = __atomic_load_n(count, __ATOMIC_SEQ_CST);
    uint16_t next;
    do
        next = uint16_t(std::clamp(int(now) + delta, 0, 0xFFFF));
    while (!__atomic_compare_exchange_n(count, &now, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return next;
}

// Memory ran short: take back what dead processes hold, then discard unlocked discardable blocks.
bool Machine::reclaim()
{
    Header& h = *m_header;
    // Room is a free frame or a free slot of the paging file: a discarded page that was out
    // gives back its slot.
    uint32_t before = available_pages();
    sweep_dead_owners();
    take_back_caches();
    for (uint32_t i = kFirstHeapSelectorIndex; i < kLdtEntries; ++i) {
        SelectorRecord& r = h.selectors[i];
        if (r.kind == RecordKind::Block && r.base && !r.locks && (r.flags & kFlagDiscardable))
            discard_block(selector_of(int(i)));
    }
    // True says only that some room was gained. It may still be too little, or not in one run, so
    // callers must test their second attempt as well.
    return available_pages() > before;
}

// ---------------------------------------------------------------- linear ranges

std::optional<uint32_t> Machine::allocate_linear(uint32_t size)
{
    Guard guard(*this);
    Header& h = *m_header;
    if (size == 0 || size > capacity())
        return std::nullopt;
    // The table slot is looked for first, so that no pages are taken that could not be recorded. A
    // base of 0 marks a free slot.
    Range* slot = nullptr;
    for (auto& range : h.ranges)
        if (range.base == 0 && !slot)
            slot = &range;
    if (!slot)
        return std::nullopt;
    uint32_t pages = round_up(size, kPageSize) / kPageSize;
    auto base = allocate_pages(pages);
    if (!base && reclaim())
        base = allocate_pages(pages);
    if (!base)
        return std::nullopt;
    // Whole pages are zeroed, beyond the size asked for. The range is recorded only after this has
    // worked.
    if (!zero_linear(base, pages * kPageSize)) {
        free_pages(base, pages);
        return std::nullopt;
    }
    *slot = Range{base, pages, current_owner()};
    return base;
}

bool Machine::free_linear(uint32_t linear)
{
    Guard guard(*this);
    for (auto& range : m_header->ranges) {
        // Only the exact base address and the owning process match. The test for 0 keeps an empty
        // slot from being taken for a range.
        if (range.base == linear && linear != 0 && same_owner(range.owner, current_owner())) {
            free_pages(range.base, range.pages);
            range = Range{};
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- owners

int Machine::sweep_dead_owners()
{
    Guard guard(*this);
    Header& h = *m_header;
    // Each owner is looked up once in a sweep, so records of the same process all get the same
    // answer.
    std::map<std::pair<int32_t, uint64_t>, bool> alive;
    auto is_alive = [&](const Owner& owner) {
        auto key = std::make_pair(owner.pid, owner.start);
        auto it = alive.find(key);
        if (it == alive.end())
            it = alive.emplace(key, owner_alive(owner)).first;
        return it->second;
    };
    int freed = 0;
    for (uint32_t i = kFirstHeapSelectorIndex; i < kLdtEntries; ++i) {
        SelectorRecord& r = h.selectors[i];
        if (r.kind == RecordKind::Free || r.kind == RecordKind::System || is_alive(r.owner))
            continue;
        // A block needs free_block, which returns its storage as well; a plain selector has only
        // its record.
        if (r.kind == RecordKind::Block)
            free_block(selector_of(int(i)));
        else if (r.kind == RecordKind::Cached)
            drop_cached(int(i), true);
        else
            clear_record(int(i));
        // Ranges freed below are not counted: callers use the number to tell whether a search for
        // a free record is worth repeating.
        ++freed;
    }
    for (auto& range : h.ranges) {
        if (range.base && !is_alive(range.owner)) {
            free_pages(range.base, range.pages);
            range = Range{};
        }
    }
    for (auto& process : h.processes)
        if (process.pid && !is_alive(process))
            process = Owner{};
    return freed;
}

void Machine::release_own()
{
    // The same walk as in sweep_dead_owners, but by owner alone, since this process is still alive
    // and the sweep would pass it over.
    Guard guard(*this);
    Header& h = *m_header;
    Owner self = current_owner();
    m_pointers.clear();
    m_cache.clear();
    for (uint32_t i = kFirstHeapSelectorIndex; i < kLdtEntries; ++i) {
        SelectorRecord& r = h.selectors[i];
        if (r.kind == RecordKind::Free || r.kind == RecordKind::System || !same_owner(r.owner, self))
            continue;
        if (r.kind == RecordKind::Block)
            free_block(selector_of(int(i)));
        else if (r.kind == RecordKind::Cached)
            drop_cached(int(i), true);
        else
            clear_record(int(i));
    }
    for (auto& range : h.ranges) {
        if (range.base && same_owner(range.owner, self)) {
            free_pages(range.base, range.pages);
            range = Range{};
        }
    }
    for (auto& process : h.processes)
        if (same_owner(process, self))
            process = Owner{};
}

// A process died holding the lock, maybe in the middle of an operation. What the records say is
// the truth: heap-arena pages that no record, slab or range claims are unmapped, slab granules
// are recounted from the small blocks, and the frame map is rebuilt from the page tables.
void Machine::repair()
{
    // The order matters: claims are gathered from slabs, records and ranges first, then the page
    // tables are checked against them, and the counts come last, from the finished maps.
    Header& h = *m_header;
    h.repair_pending = 0;
    std::set<uint32_t> claimed; // heap-arena pages
    for (auto& slab : h.slabs) {
        slab.used[0] = slab.used[1] = 0;
        if (slab.page)
            claimed.insert(slab.page / kPageSize);
    }
    for (uint32_t i = kFirstHeapSelectorIndex; i < kLdtEntries; ++i) {
        SelectorRecord& r = h.selectors[i];
        r.changing = 0; // a discard or move the dead holder left: the record holds what was done
        // A block kept in a program's cache holds its storage as a block does.
        if ((r.kind != RecordKind::Block && r.kind != RecordKind::Cached) || r.base == 0)
            continue;
        // The slab maps were cleared above, so each small block sets its granules again, as many
        // as its capacity says.
        if (r.small) {
            for (auto& slab : h.slabs) {
                if (slab.page && slab.page == (r.base & kPteFrameMask)) {
                    uint32_t first = (r.base & 0xFFF) / kGranule;
                    for (uint32_t g = first; g < first + r.capacity / kGranule && g < 128; ++g)
                        slab.used[g / 64] |= uint64_t(1) << (g % 64);
                }
            }
        } else {
            for (uint32_t p = 0; p < r.capacity / kPageSize; ++p)
                claimed.insert(r.base / kPageSize + p);
        }
    }
    for (auto& range : h.ranges)
        for (uint32_t p = 0; range.base && p < range.pages; ++p)
            claimed.insert(range.base / kPageSize + p);
    // A slab made for a block that was never recorded holds nothing: its page goes too.
    for (auto& slab : h.slabs) {
        // This has to wait until all records have been counted. With its claim gone, the page is
        // unmapped by the walk over the page tables below.
        if (slab.page && slab.used[0] == 0 && slab.used[1] == 0) {
            claimed.erase(slab.page / kPageSize);
            slab = Slab{};
        }
    }

    std::memset(h.frame_bitmap, 0, sizeof h.frame_bitmap);
    // The pager's view is rebuilt from the entries too. Who maps what is not known any more:
    // every program is asked when such a frame goes out.
    for (uint32_t f = 0; f < h.frames; ++f)
        renew(h.frame_info[f]);
    std::memset(h.slot_bitmap, 0, sizeof h.slot_bitmap);
    auto mark = [&](uint32_t frame) {
        if (frame < h.frames)
            h.frame_bitmap[frame / 64] |= uint64_t(1) << (frame % 64);
    };
    // These frames are in use without an entry in the heap's tables, so the walk below would not
    // find them.
    for (uint32_t f = 0; f < h.system_frames; ++f)
        mark(f);
    for (uint32_t t = kHeapFirstPage >> 10; t < kHeapEndPage >> 10; ++t) {
        uint32_t pde = page_directory_entry(t);
        if (!(pde & kPtePresent))
            continue;
        // The page table itself occupies a frame, apart from the pages it maps.
        mark(pde >> 12);
        for (uint32_t p = t << 10; p < (t + 1) << 10; ++p) {
            uint32_t* slot = page_table_slot(p * kPageSize, false);
            if (!slot || *slot == 0)
                continue;
            // Clearing the entry is enough to free the page: its frame or slot is simply not
            // marked in the new maps.
            if (!claimed.count(p)) {
                *slot = 0;
            } else if (*slot & kPtePresent) {
                uint32_t frame = *slot >> 12;
                mark(frame);
                if (frame < h.frames)
                {
                    // Which slot still held a clean copy is not known: the page counts as written.
                    h.frame_info[frame].page = p;
                    h.frame_info[frame].accessed = 1;
                    h.frame_info[frame].mappers = ~uint64_t(0);
                    *slot |= kPteDirty;
                }
            } else if ((*slot >> 12) - 1 < h.swap_slots) {
                // An entry holds the slot number plus one, so that slot 0 does not look like an
                // empty entry: 0x5000 names slot 4. A number field of 0 wraps to a huge value in
                // the test above and is refused.
                uint32_t s = (*slot >> 12) - 1;
                h.slot_bitmap[s / 64] |= uint64_t(1) << (s % 64);
            } else {
                *slot = 0; // names no slot of the paging file
            }
        }
    }
    uint32_t slots_used = 0;
    for (uint32_t w = 0; w < h.swap_slots / 64; ++w) {
        // A slot no entry names any more loses its written mark too.
        h.slot_written[w] &= h.slot_bitmap[w];
        slots_used += uint32_t(__builtin_popcountll(h.slot_bitmap[w]));
    }
    h.free_slots = h.swap_slots - slots_used;
    // Pages in memory were all marked dirty above, so no slot counts as holding a spare clean
    // copy.
    h.kept_slots = 0;
    h.slot_hint = 0;
    uint32_t used = 0;
    for (uint32_t w = 0; w < (h.frames + 63) / 64; ++w)
        used += uint32_t(__builtin_popcountll(h.frame_bitmap[w]));
    h.free_frames = h.frames - used;
    // All hints go back to the lowest possible place, since anything above may have become free.
    h.frame_hint = h.system_frames;
    h.linear_hint = kHeapFirstPage;
    h.selector_hint = kFirstHeapSelectorIndex;
    ++h.generation;
}

// ---------------------------------------------------------------- far pointers

void Machine::note_pointer(uint32_t linear, uint16_t selector)
{
    m_pointers.note(linear, selector);
}

uint16_t Machine::pointer_selector(uint32_t linear) const
{
    Guard guard(*this);
    // The selector noted with a pointer is preferred, but it may have been freed or given a new
    // base since. It counts only if its record is in use and its descriptor still covers the
    // address; otherwise the best match is searched for.
    if (uint16_t noted = m_pointers.find(linear)) {
        auto d = descriptor(noted);
        int index = record_index(noted);
        if (d && d->present() && index >= 0 && m_header->selectors[index].kind != RecordKind::Free &&
            linear >= d->base && uint64_t(linear) <= uint64_t(d->base) + d->limit)
            return noted;
    }
    return selector_for_linear(linear);
}

uint8_t* Machine::far_pointer(uint16_t selector, uint32_t offset)
{
    Guard guard(*this);
    auto d = descriptor(selector);
    if (!d || !d->present())
        return nullptr;
    uint32_t linear = d->base + offset;
    // The whole segment is mapped, so the program may walk it from this pointer.
    host_pointer(d->base, uint32_t(std::min<uint64_t>(uint64_t(d->limit) + 1, 0xFFFFFFFFull)));
    // Noted under its linear address, so that pointer_selector can later answer with this selector
    // even where others cover the same address.
    note_pointer(linear, selector);
    return m_mirror + linear;
}

} // namespace win16::vmm
