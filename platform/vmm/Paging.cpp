// Demand paging of the heap arena to the desktop's paging file.
//
// A heap page is either in a frame (present) or out in a slot of the paging file (present bit
// clear, slot + 1 in the frame bits). A fresh page beyond physical memory starts out in a slot
// that was never written, which reads as zeros. The clock hand passes over the frames: a frame
// touched since it last passed gets a second chance, the first one that was not goes out.
//
// A page going out must leave every program's mirror before its frame holds anything else. The
// evicting program unmaps it from its own mirror, and asks each other program that may have
// mapped the frame (a bit per process slot in the frame's mappers) with the shootdown signal;
// it waits, holding the machine's lock, until each has answered or is gone. Frames that only
// this program maps are preferred, so a lone program never signals anyone.
//
// Every step is ordered so that a program killed half-way leaves the tables telling the truth:
// the entry changes last, after the bytes are in the slot (or in the frame), and what the
// entries do not name is given back by repair().
#include "win16/vmm/Machine.h"

#include "Faults.h"
#include "MachineHeader.h"
#include "Owner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace win16::vmm {

namespace {

constexpr uint32_t kHeapFirstPage = kHeapArena / kPageSize;
constexpr uint32_t kHeapEndPage = kHeapArenaEnd / kPageSize;
constexpr uint32_t kPteKept = kPteWritable | kPteUser;
constexpr auto kShootdownPatience = std::chrono::milliseconds(500);
// Pages that go out together (one write) or come in together on a fault (one read, one mapping).
constexpr uint32_t kClusterPages = 16;

bool is_out(uint32_t pte)
{
    return !(pte & kPtePresent) && (pte >> 12) != 0;
}

uint32_t slot_of(uint32_t pte)
{
    return (pte >> 12) - 1;
}

uint32_t out_entry(uint32_t slot, uint32_t bits)
{
    return (slot + 1) << 12 | (bits & kPteKept);
}

bool test_bit(const uint64_t* bits, uint32_t n)
{
    return (bits[n / 64] >> (n % 64)) & 1;
}

void set_bit(uint64_t* bits, uint32_t n, bool on)
{
    if (on)
        bits[n / 64] |= uint64_t(1) << (n % 64);
    else
        bits[n / 64] &= ~(uint64_t(1) << (n % 64));
}

// Moves `total` bytes between `bytes` and the file at `at`, with more calls if one falls short:
// how many moved (fewer at an error or the file's end).
size_t transfer(int fd, uint8_t* bytes, size_t total, off_t at, bool write)
{
    size_t done = 0;
    while (done < total) {
        ssize_t n = write ? ::pwrite(fd, bytes + done, total - done, at + off_t(done))
                          : ::pread(fd, bytes + done, total - done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

bool transfer_page(int fd, uint8_t* bytes, off_t at, bool write)
{
    return transfer(fd, bytes, kPageSize, at, write) == kPageSize;
}

// The first run of `want` clear bits from `from` on (before `end`), else the longest one seen:
// its length (0: none) and, in `first`, where it starts. Once a run is seen, the look for a
// longer one goes no further than `look` bits past `from`.
uint32_t clear_run(const uint64_t* bits, uint32_t from, uint32_t end, uint32_t want, uint32_t look, uint32_t& first)
{
    uint32_t best = 0;
    for (uint32_t n = from; n < end && best < want && (best == 0 || n - from < look);) {
        if (bits[n / 64] == ~uint64_t(0)) {
            n = (n / 64 + 1) * 64;
            continue;
        }
        if (test_bit(bits, n)) {
            ++n;
            continue;
        }
        uint32_t length = 0;
        while (length < want && n + length < end && !test_bit(bits, n + length))
            ++length;
        if (length > best)
            best = length, first = n;
        n += length;
    }
    return best;
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("386 machine: " + what + ": " + std::strerror(errno));
}

// Ends the program with `text` on standard error; safe in the fault handler.
[[noreturn]] void end_with(const std::string& text)
{
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
    ::_exit(70);
}

} // namespace

// Whether the paging file still has every slot it was made with. Looked at before writing:
// a file cut short reads its lost slots as nothing, but once written past them, as zeros. Asked
// once per hold of the lock: the writes of one fault (its run and the runs evicted to bring it
// in) follow each other under the lock, and a cut between them is no likelier than one after.
// The size is asked of lseek, not fstat: after an fstat each write to the file was measured
// 2-4 us dearer (likely the finer file times the kernel keeps once they were looked at).
bool Machine::paging_file_intact() const
{
    if (m_intact_in_hold == m_lock_holds)
        return true;
    off_t size = ::lseek(m_swap_fd, 0, SEEK_END);
    bool intact = size >= 0 && uint64_t(size) >= uint64_t(m_header->swap_slots) * kPageSize;
    if (intact)
        m_intact_in_hold = m_lock_holds;
    return intact;
}

// The pages in the paging file are gone: no program may read its pages from it any more, and
// this one cannot go on without the page it needs. The mark stays until the machine is made anew.
void Machine::paging_file_lost()
{
    __atomic_store_n(&m_header->broken, 1u, __ATOMIC_SEQ_CST);
    end_with(std::string("386 machine: the paging file ") + m_header->swap_path +
             " was cut short or cannot be read under the running machine: the pages it held are lost, "
             "the machine is marked broken and the program ends\n");
}

void Machine::refuse_broken() const
{
    end_with("386 machine: the machine of this desktop is broken (its paging file was cut short); "
             "the program ends\n");
}

// ---------------------------------------------------------------- the paging file

void Machine::boot_paging(const Options& options)
{
    Header& h = *m_header;
    uint32_t slots = std::min<uint32_t>(options.swap_kb / 4, kMaxSwapSlots);
    slots = slots / 64 * 64;
    h.swap_slots = h.free_slots = h.slot_hint = 0;
    h.clock_hand = h.system_frames;
    if (slots == 0)
        return;
    auto path = options.swap_file.empty() ? options.dir / "WIN386.SWP" : options.swap_file;
    if (path.native().size() >= kSwapPathMax) {
        errno = ENAMETOOLONG;
        fail("cannot make the paging file " + path.string());
    }
    m_swap_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_swap_fd < 0)
        fail("cannot make the paging file " + path.string());
    ::fchmod(m_swap_fd, 0600);
    off_t size = off_t(slots) * kPageSize;
    int r = ::ftruncate(m_swap_fd, size) == 0 ? ::posix_fallocate(m_swap_fd, 0, size) : errno;
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
        ::close(m_swap_fd);
        m_swap_fd = -1;
        ::unlink(path.c_str());
        errno = r;
        fail("no room for the paging file " + path.string());
    }
    std::memset(h.swap_path, 0, sizeof h.swap_path);
    std::memcpy(h.swap_path, path.c_str(), path.native().size());
    h.swap_slots = h.free_slots = slots;
}

void Machine::attach_paging()
{
    Header& h = *m_header;
    if (h.swap_slots == 0)
        return;
    if (m_swap_fd < 0) {
        m_swap_fd = ::open(h.swap_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (m_swap_fd < 0)
            fail(std::string("cannot open the paging file ") + h.swap_path);
    }
    register_machine(this);
}

uint32_t Machine::swap_slots() const
{
    return m_header->swap_slots;
}

uint32_t Machine::free_swap_slots() const
{
    Guard guard(*this);
    return m_header->free_slots;
}

bool Machine::allocate_slot(uint32_t& slot)
{
    Header& h = *m_header;
    if (h.free_slots == 0)
        return false;
    for (uint32_t word = h.slot_hint / 64; word < h.swap_slots / 64; ++word) {
        uint64_t bits = h.slot_bitmap[word];
        if (bits == ~uint64_t(0))
            continue;
        slot = word * 64 + uint32_t(__builtin_ctzll(~bits));
        set_bit(h.slot_bitmap, slot, true);
        set_bit(h.slot_written, slot, false);
        --h.free_slots;
        h.slot_hint = slot;
        return true;
    }
    return false;
}

void Machine::free_slot(uint32_t slot)
{
    Header& h = *m_header;
    if (slot >= h.swap_slots || !test_bit(h.slot_bitmap, slot))
        return;
    set_bit(h.slot_bitmap, slot, false);
    set_bit(h.slot_written, slot, false);
    ++h.free_slots;
    h.slot_hint = std::min(h.slot_hint, slot);
}

// One slot stays free (or kept by a clean page, which goes out without one) for bringing a page
// in when every frame and every other slot is taken.
uint32_t Machine::available_pages() const
{
    const Header& h = *m_header;
    uint32_t reserve = h.swap_slots ? 1 : 0;
    uint32_t all = h.free_frames + h.free_slots + h.kept_slots;
    return all > reserve ? all - reserve : 0;
}

// A heap page is mapped writable only once it is marked written, so that the first store to a
// page brought in shows that its copy in the paging file is stale.
bool Machine::mirror_writable(uint32_t page, uint32_t pte) const
{
    if (!(pte & kPteWritable))
        return false;
    return m_header->swap_slots == 0 || page < kHeapFirstPage || page >= kHeapEndPage || (pte & kPteDirty);
}

void Machine::mark_written(uint32_t* entry)
{
    if (*entry & kPtePresent)
        *entry |= kPteDirty;
}

// ---------------------------------------------------------------- pages

// Backs a new heap page: a free frame, else a slot never written (zeros when touched), else a
// frame another page gives up.
bool Machine::fresh_page(uint32_t* entry, uint32_t page)
{
    Header& h = *m_header;
    uint32_t frame = 0, slot = 0;
    if (available_pages() == 0)
        return false;
    if (!allocate_frame(frame)) {
        if (h.free_slots > 1 && allocate_slot(slot)) {
            *entry = out_entry(slot, kPteKept);
            return true;
        }
        if (!obtain_frame(frame, false))
            return false;
    }
    *entry = frame * kPageSize | kPtePresent | kPteKept | kPteDirty;
    h.frame_info[frame].page = page;
    h.frame_info[frame].accessed = 1;
    return true;
}

void Machine::drop_page(uint32_t* entry)
{
    Header& h = *m_header;
    if (*entry & kPtePresent) {
        uint32_t frame = *entry >> 12;
        if (frame < h.frames && h.frame_info[frame].kept_slot) {
            free_slot(h.frame_info[frame].kept_slot - 1);
            --h.kept_slots;
        }
        free_frame(frame);
    }
    else if (is_out(*entry))
        free_slot(slot_of(*entry));
    *entry = 0;
}

// A frame, evicting a page when none is free. Only bringing a page in may take the last free
// slot; otherwise, with no slot to spare, only a clean page that keeps its slot may go.
bool Machine::obtain_frame(uint32_t& frame, bool bringing_in)
{
    if (allocate_frame(frame))
        return true;
    uint32_t spare = m_header->free_slots;
    return evict_one(bringing_in ? spare == 0 : spare <= 1) && allocate_frame(frame);
}

// One turn of the clock over every frame of the machine, whoever maps it. A frame touched since
// the hand last passed gets a second chance: it leaves every mirror that maps it (in another
// program by the shootdown), so that the next touch, a fault without I/O, shows it is still in
// use; one not touched since goes out. So a page only an idle program maps goes out like any.
// The hand deals with runs of frames: the frames after it that are in the same state go with it
// (a second chance taken, or out), and a run of pages brought in together lies in a run of
// frames (page_in_run), so that it goes out with one write and leaves the mirror with one call.
bool Machine::evict_one(bool kept_only)
{
    Header& h = *m_header;
    if ((h.free_slots == 0 && h.kept_slots == 0) || (kept_only && h.kept_slots == 0) || h.frames <= h.system_frames)
        return false;
    uint32_t span = h.frames - h.system_frames;
    // Two turns: the first may only take second chances away.
    for (uint32_t step = 0; step < 2 * span + 1; ++step) {
        uint32_t f = h.clock_hand;
        h.clock_hand = f + 1 >= h.frames ? h.system_frames : f + 1;
        if (f < h.system_frames)
            continue;
        FrameInfo& info = h.frame_info[f];
        if (info.page == 0 || (kept_only && !info.kept_slot))
            continue;
        if (info.accessed) {
            info.accessed = 0;
            if (others_may_map(info.mappers)) {
                shootdown(info.page, f); // (if it fails, the page stays mapped and in)
                continue;
            }
            uint32_t run = 1;
            while (run < kClusterPages && f + run < h.frames) {
                FrameInfo& next = h.frame_info[f + run];
                if (!next.page || !next.accessed || others_may_map(next.mappers))
                    break;
                next.accessed = 0;
                ++run;
            }
            unmap_frame_pages(f, run);
            h.clock_hand = f + run >= h.frames ? h.system_frames : f + run;
            step += run - 1;
            continue;
        }
        if (evict_run(f, kept_only))
            return true;
    }
    return false;
}

// Takes the pages of frames [frame, frame + count) out of this program's mirror, a call for each
// stretch of neighbouring pages that is mapped.
void Machine::unmap_frame_pages(uint32_t frame, uint32_t count)
{
    const FrameInfo* info = m_header->frame_info + frame;
    for (uint32_t i = 0, n = 0; i < count; i += n) {
        for (n = 1; i + n < count && info[i + n].page == info[i].page + n;)
            ++n;
        unmap_mirror_run(info[i].page, n);
    }
}

// Takes a run of neighbouring pages out of this program's mirror with one call, if any is mapped.
void Machine::unmap_mirror_run(uint32_t page, uint32_t count)
{
    while (count && !m_mirrored[page])
        ++page, --count;
    while (count && !m_mirrored[page + count - 1])
        --count;
    if (count <= 1) {
        if (count && m_mirrored[page])
            unmap_mirror_page(page);
        return;
    }
    uint8_t* at = m_mirror + uint64_t(page) * kPageSize;
    if (::mprotect(at, size_t(count) * kPageSize, PROT_NONE) == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (m_mirrored[page + i])
                m_dormant[page + i] = m_mirrored[page + i] & ~kMirroredWritable;
            m_mirrored[page + i] = 0;
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (m_mirrored[page + i])
            unmap_mirror_page(page + i);
}

// The entry of the page in `frame` if it may go out with a run: in, on that frame, mapped by no
// other program and not touched since the hand passed.
uint32_t* Machine::run_member(uint32_t frame)
{
    const FrameInfo& info = m_header->frame_info[frame];
    if (!info.page || info.accessed || others_may_map(info.mappers))
        return nullptr;
    uint32_t* entry = page_table_slot(info.page * kPageSize, false);
    if (!entry || !(*entry & kPtePresent) || (*entry >> 12) != frame)
        return nullptr;
    if (!(*entry & kPteDirty) && !info.kept_slot)
        return nullptr; // (clean with no copy anywhere: not made by this code)
    return entry;
}

// Puts out the page in `frame` and the frames after it whose pages may go with it, each to the
// slot it came from (without a write when clean), the others to a run of consecutive slots for
// each stretch of neighbouring pages; a write for each stretch of consecutive slots. False when
// nothing went.
bool Machine::evict_run(uint32_t frame, bool kept_only)
{
    Header& h = *m_header;
    uint32_t* entries[kClusterPages];
    if (!(entries[0] = run_member(frame)))
        return evict_frame(frame); // (mapped by others, say: shot down on its own)
    const FrameInfo* infos = h.frame_info + frame;
    // Slots for pages that never went out only while one stays free (to bring a page in).
    uint32_t allowed = h.free_slots > 2 ? h.free_slots - 1 : 0, needed = 0;
    uint32_t count = 0;
    while (count < kClusterPages && frame + count < h.frames) {
        uint32_t* entry = count ? run_member(frame + count) : entries[0];
        if (!entry)
            break;
        bool needs = !infos[count].kept_slot;
        if (needs && (kept_only || needed == allowed))
            break;
        needed += needs ? 1 : 0;
        entries[count++] = entry;
    }
    if (count <= 1)
        return evict_frame(frame);

    // The slot of each: its own, or one of a run taken for each stretch of neighbouring pages
    // that have none; the run ends where no slot is left.
    uint32_t slots[kClusterPages];
    bool write[kClusterPages];
    for (uint32_t i = 0, n = 0; i < count; i += n) {
        n = 1;
        write[i] = (*entries[i] & kPteDirty) != 0;
        if (infos[i].kept_slot) {
            slots[i] = infos[i].kept_slot - 1;
            continue;
        }
        while (i + n < count && !infos[i + n].kept_slot && infos[i + n].page == infos[i].page + n)
            ++n;
        uint32_t got = 0, piece = 0;
        for (uint32_t more; got < n && (more = allocate_slot_run(n - got, piece)) != 0; got += more)
            for (uint32_t j = 0; j < more; ++j)
                slots[i + got + j] = piece + j, write[i + got + j] = true;
        if (got < n) {
            count = i + got;
            break;
        }
    }
    if (count == 0)
        return false;
    auto give_back = [&] {
        for (uint32_t i = 0; i < count; ++i)
            if (!infos[i].kept_slot)
                free_slot(slots[i]);
    };
    bool writes = std::find(write, write + count, true) != write + count;
    if (writes && !paging_file_intact())
        paging_file_lost();
    if (!shootdown(infos[0].page, frame)) {
        give_back();
        return false;
    }
    if (count > 1)
        unmap_frame_pages(frame + 1, count - 1);
    for (uint32_t i = 1; i < count; ++i)
        forget_mappers(frame + i);
    for (uint32_t i = 0, n = 0; i < count; i += n) {
        n = 1;
        if (!write[i])
            continue;
        while (i + n < count && write[i + n] && slots[i + n] == slots[i] + n)
            ++n;
        if (!write_frames(frame + i, n, slots[i])) {
            give_back();
            return false;
        }
    }
    // Each entry changes once its bytes are in the slot it names.
    for (uint32_t i = 0; i < count; ++i) {
        FrameInfo& gone = h.frame_info[frame + i];
        if (gone.kept_slot)
            --h.kept_slots;
        if (write[i])
            set_bit(h.slot_written, slots[i], true);
        *entries[i] = out_entry(slots[i], *entries[i]);
        gone.kept_slot = 0;
        free_frame(frame + i);
    }
    ++h.generation;
    h.clock_hand = frame + count >= h.frames ? h.system_frames : frame + count;
    return true;
}

// Up to `want` consecutive free slots, the first in `first`: how many were taken (0: none free).
uint32_t Machine::allocate_slot_run(uint32_t want, uint32_t& first)
{
    Header& h = *m_header;
    uint32_t best = 0;
    // (The look for a longer run is bounded: a paging file in shreds gives shorter runs.)
    uint32_t best_count = clear_run(h.slot_bitmap, h.slot_hint, h.swap_slots, want, 8192, best);
    if (best_count == 0)
        return 0;
    for (uint32_t i = 0; i < best_count; ++i) {
        set_bit(h.slot_bitmap, best + i, true);
        set_bit(h.slot_written, best + i, false);
    }
    h.free_slots -= best_count;
    if (best == h.slot_hint)
        h.slot_hint = best + best_count;
    first = best;
    return best_count;
}

// Writes `count` frames from `frame` on to the slots from `slot` on (more calls if it falls short).
bool Machine::write_frames(uint32_t frame, uint32_t count, uint32_t slot)
{
    size_t total = size_t(count) * kPageSize;
    return transfer(m_swap_fd, m_physical + size_t(frame) * kPageSize, total, off_t(slot) * kPageSize, true) == total;
}

bool Machine::evict_frame(uint32_t frame)
{
    Header& h = *m_header;
    uint32_t page = h.frame_info[frame].page;
    uint32_t* entry = page ? page_table_slot(page * kPageSize, false) : nullptr;
    if (!entry || !(*entry & kPtePresent) || (*entry >> 12) != frame)
        return false;
    // A page goes back to the slot it came from (a clean one without a write); one that never
    // went out gets a slot now.
    uint32_t kept = h.frame_info[frame].kept_slot;
    bool clean = kept && !(*entry & kPteDirty);
    uint32_t slot = kept ? kept - 1 : 0;
    if (!kept && !allocate_slot(slot))
        return false;
    if (!clean && !paging_file_intact())
        paging_file_lost();
    if (!shootdown(page, frame) ||
        (!clean && !transfer_page(m_swap_fd, m_physical + size_t(frame) * kPageSize, off_t(slot) * kPageSize, true))) {
        if (!kept)
            free_slot(slot);
        return false;
    }
    if (kept)
        --h.kept_slots;
    if (!clean)
        set_bit(h.slot_written, slot, true); // (a clean page's slot stays as it was: maybe never written)
    h.frame_info[frame].kept_slot = 0;
    *entry = out_entry(slot, *entry);
    free_frame(frame);
    ++h.generation;
    return true;
}

bool Machine::page_in(uint32_t page)
{
    Header& h = *m_header;
    uint32_t* entry = page_table_slot(page * kPageSize, false);
    if (!entry || !is_out(*entry) || slot_of(*entry) >= h.swap_slots)
        return false;
    uint32_t slot = slot_of(*entry);
    uint32_t frame = 0;
    if (!obtain_frame(frame, true))
        return false;
    uint8_t* bytes = m_physical + size_t(frame) * kPageSize;
    if (!test_bit(h.slot_written, slot))
        std::memset(bytes, 0, kPageSize);
    else if (!transfer_page(m_swap_fd, bytes, off_t(slot) * kPageSize, false))
        paging_file_lost(); // cut short before this slot (a cut after it leaves these bytes right)
    // Clean, and its bytes still in the slot, which it keeps until its first store.
    *entry = frame * kPageSize | kPtePresent | (*entry & kPteKept);
    h.frame_info[frame].page = page;
    h.frame_info[frame].kept_slot = slot + 1;
    h.frame_info[frame].accessed = 1;
    ++h.kept_slots;
    ++h.generation;
    return true;
}

// Brings `page` in, as page_in does, and with it the run of pages after it that are out, into a
// run of free frames (the clock frees one where its hand is): one read for each piece of
// consecutive slots, one mapping call. A store brings the run in written (its neighbours are
// likely to be stored to next). How many pages came in; 0 when `page` could not.
uint32_t Machine::page_in_run(uint32_t page, bool write)
{
    Header& h = *m_header;
    uint32_t* entries[kClusterPages];
    uint32_t count = 0;
    while (count < kClusterPages) {
        uint32_t next = page + count;
        if ((next >> 10) != (page >> 10) || next >= kHeapEndPage)
            break;
        uint32_t* entry = page_table_slot(next * kPageSize, false);
        if (!entry || !is_out(*entry) || slot_of(*entry) >= h.swap_slots)
            break;
        // Past half a run, it ends where its slots stop following each other: the next fault
        // then starts where a run that went out together starts, and reads it with one call.
        if (count >= kClusterPages / 2 && slot_of(*entry) != slot_of(*entries[count - 1]) + 1)
            break;
        entries[count++] = entry;
    }
    if (count == 0)
        return 0;
    // Frames in a row: the clock frees more while there are too few, a run at a time. Only the
    // first page may take the last free slot.
    uint32_t frame = 0;
    uint32_t have = free_frame_run(count, frame);
    for (int turn = 0; have < count && turn < 4; ++turn) {
        uint32_t spare = h.free_slots;
        if (!evict_one(have == 0 ? spare == 0 : spare <= 1))
            break;
        have = free_frame_run(count, frame);
    }
    if (have == 0)
        return 0;
    count = have;
    for (uint32_t i = 0; i < count; ++i)
        take_frame(frame + i);

    // Read in pieces of consecutive written slots; a slot never written is zeros.
    uint32_t got = 0;
    for (uint32_t n = 0; got < count; got += n) {
        uint32_t slot = slot_of(*entries[got]);
        uint8_t* bytes = m_physical + size_t(frame + got) * kPageSize;
        if (!test_bit(h.slot_written, slot)) {
            std::memset(bytes, 0, kPageSize);
            n = 1;
            continue;
        }
        for (n = 1; got + n < count && slot_of(*entries[got + n]) == slot + n && test_bit(h.slot_written, slot + n);)
            ++n;
        uint32_t read = read_frames(bytes, n, slot);
        if (read < n) {
            got += read;
            break;
        }
    }
    if (got == 0)
        paging_file_lost(); // cut short before this slot (a cut after it leaves these bytes right)
    for (uint32_t i = got; i < count; ++i)
        free_frame(frame + i); // cut short within the run: those come in when touched, or fail then
    // Clean, and their bytes still in their slots, which they keep until their first store.
    for (uint32_t i = 0; i < got; ++i) {
        FrameInfo& info = h.frame_info[frame + i];
        info.page = page + i;
        info.kept_slot = slot_of(*entries[i]) + 1;
        info.accessed = 1;
        *entries[i] = (frame + i) * kPageSize | kPtePresent | (*entries[i] & kPteKept);
        ++h.kept_slots;
        if (write && (*entries[i] & kPteWritable))
            mark_written(entries[i]);
    }
    ++h.generation;
    if (got > 1)
        host_pointer(page * kPageSize, got * kPageSize);
    return got;
}

// Up to `want` free frames in a row, the first in `first`: the first such run, else the longest.
uint32_t Machine::free_frame_run(uint32_t want, uint32_t& first) const
{
    const Header& h = *m_header;
    return clear_run(h.frame_bitmap, h.frame_hint, h.frames, want, UINT32_MAX, first);
}

// Takes the free frame `frame` (as allocate_frame takes the lowest).
void Machine::take_frame(uint32_t frame)
{
    Header& h = *m_header;
    h.frame_bitmap[frame / 64] |= uint64_t(1) << (frame % 64);
    renew(h.frame_info[frame]);
    --h.free_frames;
}

// Reads the slots from `slot` on into `count` frames from `bytes` on (more calls if it falls
// short): how many frames were filled whole.
uint32_t Machine::read_frames(uint8_t* bytes, uint32_t count, uint32_t slot)
{
    size_t done = transfer(m_swap_fd, bytes, size_t(count) * kPageSize, off_t(slot) * kPageSize, false);
    return uint32_t(done / kPageSize);
}

bool Machine::page_out(uint32_t linear)
{
    Guard guard(*this);
    uint32_t pte = page_table_entry(linear);
    uint32_t page = linear / kPageSize;
    if (m_swap_fd < 0 || !(pte & kPtePresent) || page < kHeapFirstPage || page >= kHeapEndPage)
        return false;
    uint32_t frame = pte >> 12;
    return frame < m_header->frames && m_header->frame_info[frame].page == page && evict_frame(frame);
}

bool Machine::make_resident(uint32_t linear, uint32_t size, bool for_writing)
{
    Guard guard(*this);
    uint64_t end = uint64_t(linear) + std::max<uint32_t>(size, 1);
    for (uint64_t page = linear / kPageSize; page <= (end - 1) / kPageSize; ++page) {
        uint32_t pte = page_table_entry(uint32_t(page * kPageSize));
        bool heap = page >= kHeapFirstPage && page < kHeapEndPage;
        if (is_out(pte) && heap && !page_in(uint32_t(page)))
            return false;
        if (!is_out(pte) && !(pte & kPtePresent))
            return false;
        if (for_writing && heap && (pte & kPteWritable))
            mark_written(page_table_slot(uint32_t(page * kPageSize), false));
    }
    host_pointer(linear, size);
    return true;
}

// The frame that holds the heap page `page` now, brought in if it is out; marked written when
// `for_writing`. False when the page does not exist or cannot be brought in.
bool Machine::frame_for(uint32_t page, bool for_writing, uint32_t& frame)
{
    uint32_t pte = page_table_entry(page * kPageSize);
    if (is_out(pte) && page >= kHeapFirstPage && page < kHeapEndPage) {
        if (!page_in(page))
            return false;
        pte = page_table_entry(page * kPageSize);
    }
    if (!(pte & kPtePresent) || (pte >> 12) >= m_header->frames)
        return false;
    if (for_writing)
        mark_written(page_table_slot(page * kPageSize, false));
    m_header->frame_info[pte >> 12].accessed = 1;
    frame = pte >> 12;
    return true;
}

// Copies heap bytes from `from` to `to` through the frames, a piece at a time through a buffer,
// never through the mirror: a fault taken while the lock is held could only be served by evicting
// the other page of the same copy, again and again. False when a page cannot be brought in.
bool Machine::copy_linear(uint32_t to, uint32_t from, uint32_t size)
{
    uint8_t buffer[kPageSize];
    while (size > 0) {
        uint32_t piece = std::min({size, kPageSize - from % kPageSize, kPageSize - to % kPageSize});
        uint32_t frame = 0;
        if (!frame_for(from / kPageSize, false, frame))
            return false;
        std::memcpy(buffer, m_physical + size_t(frame) * kPageSize + from % kPageSize, piece);
        if (!frame_for(to / kPageSize, true, frame))
            return false;
        std::memcpy(m_physical + size_t(frame) * kPageSize + to % kPageSize, buffer, piece);
        from += piece;
        to += piece;
        size -= piece;
    }
    return true;
}

// Zeroes bytes of the heap without touching the mirror: a slot never written is zeros already.
// False when a page of it cannot be brought in.
bool Machine::zero_linear(uint32_t linear, uint32_t size)
{
    Header& h = *m_header;
    uint64_t end = uint64_t(linear) + size;
    for (uint64_t at = linear; at < end;) {
        uint32_t page = uint32_t(at / kPageSize);
        uint32_t from = uint32_t(at % kPageSize);
        uint32_t to = uint32_t(std::min<uint64_t>(end - uint64_t(page) * kPageSize, kPageSize));
        at = uint64_t(page + 1) * kPageSize;
        uint32_t pte = page_table_entry(page * kPageSize);
        if (is_out(pte)) {
            if (slot_of(pte) < h.swap_slots && !test_bit(h.slot_written, slot_of(pte)))
                continue;
            if (!page_in(page))
                return false;
            pte = page_table_entry(page * kPageSize);
        }
        if ((pte & kPtePresent) && (pte >> 12) < h.frames) {
            mark_written(page_table_slot(page * kPageSize, false));
            std::memset(m_physical + size_t(pte >> 12) * kPageSize + from, 0, to - from);
        }
    }
    return true;
}

// ---------------------------------------------------------------- mirrors

// Under the lock: this program maps `frame` at `page`, which the pager must know before it
// gives the frame to another page.
void Machine::note_mapped(uint32_t page, uint32_t frame)
{
    FrameInfo& info = m_header->frame_info[frame];
    if (info.page && m_slot >= 0) {
        info.mappers |= uint64_t(1) << (m_slot % 64);
        info.accessed = 1;
    }
    m_incarnations[page] = info.incarnation;
}

// Whether this program's mapping of `page` onto `frame` is one the pager knows of, so that it
// will be shot down before the frame holds anything else. A mapping left from an earlier
// incarnation of the frame (the page freed and made again on the same frame) is not. Read
// without the lock: an incarnation that changes after the read comes with a shootdown.
bool Machine::mapping_known(uint32_t page, uint32_t frame) const
{
    return __atomic_load_n(&m_header->frame_info[frame].incarnation, __ATOMIC_ACQUIRE) == m_incarnations[page];
}

// A page leaves the mirror by losing its protection: the mapping of its frame stays behind,
// inaccessible (m_dormant), so that mapping the same frame there again is one mprotect, and no
// mapping is made and merged anew each time.
void Machine::unmap_mirror_page(uint32_t page)
{
    uint8_t* at = m_mirror + uint64_t(page) * kPageSize;
    uint32_t was = m_mirrored[page] & ~kMirroredWritable;
    if (was && ::mprotect(at, kPageSize, PROT_NONE) == 0) {
        m_dormant[page] = was;
    } else {
        ::mmap(at, kPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        m_dormant[page] = 0;
    }
    m_mirrored[page] = 0;
}

void Machine::map_mirror_page(uint32_t page, uint32_t frame, bool writable)
{
    uint8_t* at = m_mirror + uint64_t(page) * kPageSize;
    int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    uint32_t there = m_mirrored[page] ? m_mirrored[page] & ~kMirroredWritable : m_dormant[page];
    void* p = there == frame + 1 && ::mprotect(at, kPageSize, prot) == 0
                  ? at
                  : ::mmap(at, kPageSize, prot, MAP_SHARED | MAP_FIXED, m_fd,
                           off_t(m_header->header_size) + off_t(frame) * kPageSize);
    if (p == MAP_FAILED) {
        m_mirrored[page] = 0;
        return;
    }
    m_mirrored[page] = (frame + 1) | (writable ? kMirroredWritable : 0);
    note_mapped(page, frame);
}

// Whether a program other than this one may map a frame whose mappers are `mask`. A bit stands
// for every process slot of its residue, so this program's own bit also stands for the others
// that share it.
bool Machine::others_may_map(uint64_t mask) const
{
    const Header& h = *m_header;
    if (m_slot < 0)
        return mask != 0;
    uint64_t own = uint64_t(1) << (m_slot % 64);
    if (mask & ~own)
        return true;
    if (!(mask & own))
        return false;
    for (uint32_t i = uint32_t(m_slot % 64); i < kMaxProcesses; i += 64)
        if (int(i) != m_slot && h.processes[i].pid)
            return true;
    return false;
}

// The frame starts a new incarnation with no mapper: every mirror that mapped it has let it go.
void Machine::forget_mappers(uint32_t frame)
{
    FrameInfo& info = m_header->frame_info[frame];
    info.mappers = 0;
    __atomic_store_n(&info.incarnation, info.incarnation + 1, __ATOMIC_RELEASE);
}

bool Machine::shootdown(uint32_t page, uint32_t frame)
{
    Header& h = *m_header;
    if (m_mirrored[page])
        unmap_mirror_page(page);
    uint64_t mask = h.frame_info[frame].mappers;
    if (!others_may_map(mask)) {
        forget_mappers(frame);
        return true;
    }
    uint64_t seq = h.shootdown_seq + 1;
    h.shootdown_page = page;
    __atomic_store_n(&h.shootdown_seq, seq, __ATOMIC_RELEASE);
    std::vector<uint32_t> waiting;
    for (uint32_t i = 0; i < kMaxProcesses; ++i) {
        if (int(i) == m_slot || !h.processes[i].pid || !((mask >> (i % 64)) & 1))
            continue;
        if (::kill(h.processes[i].pid, shootdown_signal()) == 0)
            waiting.push_back(i);
    }
    auto deadline = std::chrono::steady_clock::now() + kShootdownPatience;
    for (int round = 0; !waiting.empty(); ++round) {
        bool stopped = false;
        std::erase_if(waiting, [&](uint32_t i) {
            if (__atomic_load_n(&h.shootdown_acks[i], __ATOMIC_ACQUIRE) >= seq)
                return true;
            // A program that is gone needs no answer. One that is stopped cannot give one, and
            // would touch the frame when it goes on: the page stays in.
            if (round % 64 != 63)
                return false;
            stopped = stopped || owner_stopped(h.processes[i]);
            return !owner_alive(h.processes[i]);
        });
        if (waiting.empty())
            break;
        if (stopped || std::chrono::steady_clock::now() > deadline)
            return false;
        if (round < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    forget_mappers(frame);
    return true;
}

bool Machine::serve_fault(uint32_t linear, bool write)
{
    if (current_pid() != m_pid)
        return false; // a forked child's copy of its parent's machine object
    Guard guard(*this);
    Header& h = *m_header;
    uint32_t page = linear / kPageSize;
    uint32_t pte = page_table_entry(linear);
    if (is_out(pte) && page >= kHeapFirstPage && page < kHeapEndPage) {
        uint32_t count = page_in_run(page, write);
        if (count == 0)
            return false;
        if (count > 1)
            return true; // mapped with its run as the tables say
        pte = page_table_entry(linear);
    }
    if (!(pte & kPtePresent) || (pte >> 12) >= h.frames)
        return false;
    if (write && (pte & kPteWritable) && !(pte & kPteDirty) && page >= kHeapFirstPage && page < kHeapEndPage) {
        mark_written(page_table_slot(linear, false));
        pte = page_table_entry(linear);
    }
    uint32_t frame = pte >> 12;
    bool writable = mirror_writable(page, pte);
    uint32_t want = (frame + 1) | (writable ? kMirroredWritable : 0);
    if (m_mirrored[page] == want) {
        note_mapped(page, frame);
        return false; // mapped as the tables say: the access itself is at fault
    }
    map_mirror_page(page, frame, writable);
    return true;
}

void Machine::serve_shootdown()
{
    if (!m_header || m_slot < 0 || current_pid() != m_pid)
        return; // only the process that attached answers for its slot
    Header& h = *m_header;
    uint64_t seq = __atomic_load_n(&h.shootdown_seq, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&h.shootdown_acks[m_slot], __ATOMIC_ACQUIRE) >= seq)
        return;
    uint32_t page = h.shootdown_page;
    if (m_mirrored[page])
        unmap_mirror_page(page);
    __atomic_store_n(&h.shootdown_acks[m_slot], seq, __ATOMIC_RELEASE);
}

} // namespace win16::vmm
