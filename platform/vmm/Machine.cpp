// The machine: its memory object, boot and attach, the lock, registers, paging and the mirror.
#include "win16/vmm/Machine.h"

#include "MachineHeader.h"
#include "Faults.h"
#include "Owner.h"

#include "win16/core/Prefix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace win16::vmm {

namespace {

constexpr uint64_t kLinearSpace = uint64_t(1) << 32;
constexpr uint64_t kMirrorGuard = uint64_t(1) << 20; // for offsets run past the top of linear space
// The count of pages in 4 GB fits 32 bits while kLinearSpace itself does not, so sums that may
// reach the top of linear space are done in 64 bits.
constexpr uint32_t kPages = uint32_t(kLinearSpace / kPageSize);

// Rounds the header up to whole pages. Physical memory follows it in the object, and
// host_pointer() maps single frames by file offset, which mmap accepts only at page boundaries.
uint32_t header_size()
{
    return uint32_t((sizeof(Machine::Header) + kPageSize - 1) / kPageSize * kPageSize);
}

// Reads errno for the message, so nothing that may change errno can come between the failed call
// and this one. Callers holding an error code of another kind store it in errno first.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("386 machine: " + what + ": " + std::strerror(errno));
}

// Holds an exclusive flock for its lifetime; closing the descriptor releases it. Each object opens
// the file anew, so a second one in the same process waits for the first like any other program
// would.
class FileLock final {
public:
    explicit FileLock(const fs::path& file)
    {
        m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            fail("cannot open " + file.string());
        // A signal can interrupt the wait, which is no failure: only errors other than EINTR give
        // up.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                fail("cannot lock " + file.string());
        }
    }
    ~FileLock() { ::close(m_fd); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

std::string trimmed(std::string text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Process-shared because the mutex lies in the shared object, and robust so that a holder's death
// is reported to the next locker instead of blocking it for good. It is not recursive; lock()
// counts nesting itself.
void init_mutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

} // namespace

// ---------------------------------------------------------------- making and attaching

Machine::Options Machine::options_from(const IniFile& ini)
{
    Options options;
    long kb = ini.get_int("386Enh", "MemoryKB", 16384);
    // Zero and negative sizes fall back to the default, while other values are clamped: 1000
    // becomes 2048 KB.
    if (kb <= 0)
        kb = 16384;
    options.memory_kb = uint32_t(std::clamp<long>(kb, kMinMemoryKB, kMaxMemoryKB));
    auto mode = ini.get("boot", "mode");
    // Only the word "standard" turns enhanced mode off; a missing or unknown mode leaves it on.
    options.enhanced = !(mode && equals_ignoring_case(trimmed(*mode), "standard"));
    // The default is four times the memory after clamping, so 16384 KB of memory gives 65536 KB.
    // An explicit 0 survives the clamp, and the upper bound is one 4 KB slot for each page of the
    // heap arena.
    long swap = ini.get_int("386Enh", "MaxPagingFileSize", long(options.memory_kb) * 4);
    options.swap_kb = uint32_t(std::clamp<long>(swap, 0, long(kMaxSwapSlots) * 4));
    for (auto& line : ini.get_all("386Enh", "device"))
        options.devices.push_back(trimmed(line));
    return options;
}

Machine& Machine::current()
{
    // Never destroyed: code that runs late at exit (other modules' clean-up) may still call the
    // heap. What the program holds is given back when it exits, and swept if it dies.
    static Machine* machine = [] {
        const Prefix& prefix = Prefix::current();
        Options options = options_from(prefix.system());
        options.dir = prefix.runtime_dir();
        // On disk with the prefix: the runtime directory may be memory itself.
        options.swap_file = prefix.root() / "WIN386.SWP";
        Machine* made = open(options).release();
        // atexit takes a plain function, so its lambda cannot capture `made`; the static pointer
        // carries it there.
        static Machine* for_exit = made;
        std::atexit([] { for_exit->leave(); });
        return made;
    }();
    return *machine;
}

std::unique_ptr<Machine> Machine::open(const Options& options)
{
    // If attach() throws, the unique_ptr runs the destructor, which tests each resource before
    // giving it back.
    std::unique_ptr<Machine> machine(new Machine);
    machine->attach(options);
    return machine;
}

void Machine::attach(const Options& options)
{
    m_devices = options.devices;
    std::error_code ec;
    // An error here is not reported by itself: without the directory, opening the lock file in it
    // throws just below.
    fs::create_directories(options.dir, ec);
    m_lock_file = options.dir / "machine.lock";
    // Held until attach() returns, so that no other program can judge, size or boot the object, or
    // remove it in leave(), while this one is between those steps.
    FileLock boot_lock(m_lock_file);

    // The version is in the name, so that a program of another build never resizes a machine
    // that programs of this one still use.
    fs::path file = options.dir / ("machine-" + std::to_string(kVersion) + ".mem");
    m_file = file;
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        fail("cannot open " + file.string());

    // An existing machine is kept while a live program still uses it.
    bool reuse = false;
    struct stat st {};
    // Only the header is mapped at first, to learn whether the object is usable. Its magic,
    // version and header size must match, and the file must be exactly header plus memory long;
    // otherwise it is made anew.
    if (::fstat(m_fd, &st) == 0 && uint64_t(st.st_size) >= header_size()) {
        void* p = ::mmap(nullptr, header_size(), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (p != MAP_FAILED) {
            auto* h = static_cast<Header*>(p);
            if (h->magic == kMagic && h->version == kVersion && h->header_size == header_size() &&
                uint64_t(st.st_size) == uint64_t(h->header_size) + h->memory_size) {
                int r = pthread_mutex_lock(&h->mutex);
                if (r == ENOTRECOVERABLE) {
                    // Made anew here, under the boot lock we hold (lock() would wait for it).
                    init_mutex(&h->mutex);
                    r = pthread_mutex_lock(&h->mutex);
                    if (r == 0)
                        r = EOWNERDEAD;
                }
                // repair() cannot run yet, since m_header is not set. The flag makes a later
                // lock() do it.
                if (r == EOWNERDEAD) {
                    // Whoever takes the lock next repairs, even if it is not this program.
                    pthread_mutex_consistent(&h->mutex);
                    h->repair_pending = 1;
                }
                // Slots of dead programs are emptied, which also frees them for the search further
                // down. One live program is enough to keep the machine.
                for (auto& process : h->processes) {
                    if (process.pid && !owner_alive(process))
                        process = Owner{};
                    if (process.pid)
                        reuse = true;
                }
                bool broken = h->broken != 0;
                if (r == 0 || r == EOWNERDEAD)
                    pthread_mutex_unlock(&h->mutex);
                // A broken machine is refused only while a live program still uses it. With none
                // left, `reuse` is false and the code below replaces it.
                if (reuse && broken) {
                    ::munmap(p, header_size());
                    errno = EIO;
                    fail("the machine of this desktop is broken (its paging file was cut short); "
                         "it is made anew once its programs have ended");
                }
            }
            ::munmap(p, header_size());
        }
    }

    // Rounds down to a multiple of 64 KB after clamping: 16400 becomes 16384. A reused machine
    // keeps the size it has, whatever the options ask.
    uint32_t memory_kb = std::clamp(options.memory_kb, kMinMemoryKB, kMaxMemoryKB) / 64 * 64;
    if (reuse) {
        if (::fstat(m_fd, &st) != 0)
            fail("cannot read " + file.string());
        m_object_size = size_t(st.st_size);
    } else {
        m_object_size = size_t(header_size()) + size_t(memory_kb) * 1024;
        // Cutting the file to nothing first drops the old contents, so that all of it reads as
        // zeros. boot() depends on that: it only sets bits in the bitmap and leaves many fields
        // untouched.
        if (::ftruncate(m_fd, 0) != 0 || ::ftruncate(m_fd, off_t(m_object_size)) != 0)
            fail("cannot size " + file.string());
        // Room for all of memory now, so that a full disk refuses the boot rather than faulting
        // a program later on a page it touches.
        int r = ::posix_fallocate(m_fd, 0, off_t(m_object_size));
        // A file system that cannot reserve room is accepted. posix_fallocate returns its error
        // rather than setting errno, hence the assignment before fail().
        if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
            errno = r;
            fail("no room for the memory of " + file.string());
        }
    }
    void* p = ::mmap(nullptr, m_object_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (p == MAP_FAILED)
        fail("cannot map " + file.string());
    m_header = static_cast<Header*>(p);
    m_physical = static_cast<uint8_t*>(p) + header_size();

    // Reserves 4 GB and the guard without access or memory behind them. host_pointer() later
    // replaces pages inside this range with MAP_FIXED, so a linear address is always m_mirror plus
    // that address.
    void* mirror = ::mmap(nullptr, kLinearSpace + kMirrorGuard, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mirror == MAP_FAILED)
        fail("cannot reserve the linear address space");
    m_mirror = static_cast<uint8_t*>(mirror);
    // The mirror's page map, after it the frames' incarnations each mapping was made in, and
    // the frames that inaccessible pages still map.
    void* mirrored = ::mmap(nullptr, 3 * size_t(kPages) * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mirrored == MAP_FAILED)
        fail("cannot make the mirror's page map");
    m_mirrored = static_cast<uint32_t*>(mirrored);
    m_incarnations = m_mirrored + kPages;
    m_dormant = m_incarnations + kPages;

    if (!reuse) {
        boot(options);
        m_booted_here = true;
    }

    // Only possible now: the mutex of a new machine is made in boot(), and lock() works through
    // m_header.
    Guard guard(*this);
    Owner self = current_owner();
    for (uint32_t i = 0; i < kMaxProcesses; ++i) {
        if (m_header->processes[i].pid == 0) {
            m_header->processes[i] = self;
            // This program's mirror maps nothing yet, so all earlier shootdown requests count as
            // done. A stale number left in the slot would make it look behind.
            m_header->shootdown_acks[i] = m_header->shootdown_seq;
            m_slot = int(i);
            m_pid = self.pid;
            break;
        }
    }
    attach_paging();
    if (reuse)
        sweep_dead_owners();
}

void Machine::leave()
{
    if (!m_header || m_left)
        return;
    // leave() is reached both from atexit and from the destructor; the flag turns the second call
    // into nothing.
    m_left = true;
    // Tested before locking, because lock() calls refuse_broken() on such a machine.
    if (__atomic_load_n(&m_header->broken, __ATOMIC_SEQ_CST))
        return; // nothing of it can be trusted; the next boot makes it anew
    // Under the boot lock, so that no program attaches while the object goes.
    std::unique_ptr<FileLock> boot_lock;
    try {
        boot_lock = std::make_unique<FileLock>(m_lock_file);
    } catch (const std::exception&) {
        // Its directory is gone: give back what this process holds, and leave the rest alone.
    }
    // Without the boot lock another program could be attaching at this moment, so the files are
    // kept as if others were there.
    bool others = !boot_lock;
    std::string swap_path;
    {
        Guard guard(*this);
        // Comes before the scan: a slot still holding this live process would count as another
        // program and keep the files.
        release_own();
        for (auto& process : m_header->processes)
            if (process.pid && owner_alive(process))
                others = true;
        // Copied out while the lock is held, and bounded so that a path filling the whole field
        // without a terminator is not read past its end.
        if (m_header->swap_slots)
            swap_path.assign(m_header->swap_path, strnlen(m_header->swap_path, kSwapPathMax));
    }
    if (!others) {
        ::unlink(m_file.c_str());
        if (!swap_path.empty())
            ::unlink(swap_path.c_str());
    }
}

Machine::~Machine()
{
    // leave() needs the header and its mutex, so it precedes all unmapping. Unregistering follows
    // before the mirror goes, so that the fault handlers no longer have this machine listed when
    // its memory disappears.
    leave();
    unregister_machine(this);
    if (m_swap_fd >= 0)
        ::close(m_swap_fd);
    // m_incarnations and m_dormant point into this same mapping, as m_physical does into the
    // header's, so they are not unmapped on their own.
    if (m_mirrored)
        ::munmap(m_mirrored, 3 * size_t(kPages) * sizeof(uint32_t));
    if (m_mirror)
        ::munmap(m_mirror, kLinearSpace + kMirrorGuard);
    if (m_header)
        ::munmap(m_header, m_object_size);
    if (m_fd >= 0)
        ::close(m_fd);
}

// Lays out a 386 Enhanced-mode system in fresh (zeroed) memory.
void Machine::boot(const Options& options)
{
    Header& h = *m_header;
    h.magic = 0;
    h.version = kVersion;
    h.header_size = header_size();
    h.memory_size = uint32_t(m_object_size - header_size());
    h.frames = h.memory_size / kPageSize;
    h.enhanced = options.enhanced ? 1 : 0;
    init_mutex(&h.mutex);

    // The frames below kRealModeEnd, 0x110 or 272 of them, are marked used because they are mapped
    // one to one and must never be handed out.
    uint32_t next = kRealModeEnd / kPageSize;
    for (uint32_t f = 0; f < next; ++f)
        h.frame_bitmap[f / 64] |= uint64_t(1) << (f % 64);
    // Hands out consecutive frames, marking each used. The first goes to the directory, 272; the
    // LDT takes sixteen, 277 to 292. With 4096 frames the window's tables are 294 to 297, so
    // system_frames is 298 and 3798 frames remain free.
    auto take = [&](uint32_t count = 1) {
        uint32_t first = next;
        for (uint32_t i = 0; i < count; ++i, ++next)
            h.frame_bitmap[next / 64] |= uint64_t(1) << (next % 64);
        return first;
    };
    uint32_t directory = take();
    uint32_t low_table = take();
    uint32_t system_table = take();
    uint32_t gdt = take();
    uint32_t tss = take();
    uint32_t ldt = take(kLdtEntries * 8 / kPageSize);
    uint32_t api = take();
    // One page table covers 1024 frames, rounded up so that a last partial group gets a table too.
    uint32_t window_tables = (h.frames + 1023) / 1024;
    uint32_t window = take(window_tables);
    h.system_frames = next;
    h.frame_hint = next;
    h.free_frames = h.frames - next;

    auto entries = [&](uint32_t frame) { return reinterpret_cast<uint32_t*>(m_physical + size_t(frame) * kPageSize); };
    constexpr uint32_t kUserRW = kPtePresent | kPteWritable | kPteUser;
    constexpr uint32_t kUserRO = kPtePresent | kPteUser;

    uint32_t* pd = entries(directory);
    pd[0] = low_table * kPageSize | kUserRW;
    pd[kSystemArena >> 22] = system_table * kPageSize | kUserRW;
    // The window starts at directory entry 960. The largest memory, 65536 frames, needs 64 tables
    // and so fills entries 960 to 1023 exactly; a larger kMaxMemoryKB would run off the directory.
    for (uint32_t i = 0; i < window_tables; ++i)
        pd[(kPhysicalWindow >> 22) + i] = (window + i) * kPageSize | kUserRW;

    uint32_t* low = entries(low_table);
    for (uint32_t f = 0; f < kRealModeEnd / kPageSize; ++f)
        low[f] = f * kPageSize | kUserRW;

    uint32_t* system = entries(system_table);
    // Uses only the table index of `linear`, so the address must lie in the 4 MB at kSystemArena.
    // kLdtLinear gives entry 16, and the LDT's sixteen pages end just before kApiCodeLinear at
    // entry 32.
    auto map_system = [&](uint32_t linear, uint32_t frame, uint32_t bits) {
        system[(linear >> 12) & 0x3FF] = frame * kPageSize | bits;
    };
    map_system(kGdtLinear, gdt, kUserRO);
    map_system(kTssLinear, tss, kUserRO);
    map_system(kDirectoryLinear, directory, kUserRO);
    map_system(kDirectoryLinear + kPageSize, low_table, kUserRO);
    map_system(kDirectoryLinear + 2 * kPageSize, system_table, kUserRO);
    for (uint32_t i = 0; i < kLdtEntries * 8 / kPageSize; ++i)
        map_system(kLdtLinear + i * kPageSize, ldt + i, kUserRO);
    map_system(kApiCodeLinear, api, kUserRO);

    // Maps each frame at kPhysicalWindow plus its physical address, which lets map_physical()
    // answer with an addition. Frame 1025 goes into entry 1 of the second table.
    for (uint32_t f = 0; f < h.frames; ++f)
        entries(window + f / 1024)[f % 1024] = f * kPageSize | kUserRW;

    h.cr3 = directory * kPageSize;
    h.gdt_base = kGdtLinear;
    h.gdt_limit = kGdtLimit;
    h.ldtr = kLdtSelector;

    // The GDT: flat ring-0 code and data, the TSS, the LDT, the VMM's segments and the segment
    // of the device API entries.
    auto gdt_entry = [&](int index, uint32_t base, uint32_t limit, uint8_t access, bool big) {
        // The index fixes the selector: entry 4 is 0x20, which must equal kLdtSelector, and entry
        // 6 is 0x30, kApiCodeSelector. Entry 0 stays zero, the null descriptor.
        Descriptor{base, limit, access, big}.encode(m_physical + size_t(gdt) * kPageSize + index * 8);
    };
    gdt_entry(1, 0, 0xFFFFFFFF, 0x9A, true);
    gdt_entry(2, 0, 0xFFFFFFFF, 0x92, true);
    gdt_entry(3, kTssLinear, 0x67, 0x89, false);
    gdt_entry(4, kLdtLinear, kLdtLimit, 0x82, false);
    gdt_entry(5, 0, 0xFFFFFFFF, 0x9B, true);
    gdt_entry(6, kApiCodeLinear, 0x0FFF, kAccessCode3, false);
    gdt_entry(7, 0, 0xFFFFFFFF, 0x93, true);
    // With every byte a far return, a far call to any offset in this segment comes straight back.
    // The segment's limit covers just this page.
    std::memset(m_physical + size_t(api) * kPageSize, 0xCB, kPageSize); // RETF

    for (uint32_t i = 0; i < kFirstHeapSelectorIndex; ++i)
        h.selectors[i].kind = RecordKind::System;
    h.selector_hint = kFirstHeapSelectorIndex;
    h.linear_hint = kHeapArena / kPageSize;
    boot_paging(options);
    // Written last, so that an object whose boot was cut short keeps a magic of 0 and is not taken
    // for a usable machine by attach().
    h.magic = kMagic;
}

// ---------------------------------------------------------------- the lock

void Machine::lock() const
{
    unsigned long self = static_cast<unsigned long>(pthread_self());
    // Only the holding thread stores its own id here, and unlock() clears it, so a match means
    // that this thread already has the mutex. Locking again would block, so only the depth grows.
    if (m_lock_depth > 0 && __atomic_load_n(&m_lock_thread, __ATOMIC_RELAXED) == self) {
        ++m_lock_depth;
        return;
    }
    int r = pthread_mutex_lock(&m_header->mutex);
    if (r == ENOTRECOVERABLE) {
        // A holder died and the next one died too before it could mark the lock consistent:
        // make the lock anew, under the boot lock so that only one program does, and repair.
        FileLock boot_lock(m_lock_file);
        // While this program waited for the boot lock, another may have remade the mutex. Success
        // means it is free and now ours; EBUSY means it works but is held, so the usual wait
        // follows.
        r = pthread_mutex_trylock(&m_header->mutex);
        if (r == ENOTRECOVERABLE) {
            init_mutex(&m_header->mutex);
            r = pthread_mutex_lock(&m_header->mutex);
            // A fresh mutex reports success, but the data may still be half changed; the code of a
            // dead owner sends it through repair() below.
            if (r == 0)
                r = EOWNERDEAD;
        } else if (r == EBUSY) {
            r = pthread_mutex_lock(&m_header->mutex);
        }
    }
    // Owner and depth are recorded before repair(), so that a Guard taken inside it on this thread
    // nests instead of blocking on the mutex.
    __atomic_store_n(&m_lock_thread, self, __ATOMIC_RELAXED);
    m_lock_depth = 1;
    ++m_lock_holds;
    if (r == EOWNERDEAD) {
        // Its holder died inside an operation: mark the lock usable again and rebuild what the
        // operation may have left half done.
        pthread_mutex_consistent(&m_header->mutex); // (a no-op error on a lock made anew)
        const_cast<Machine*>(this)->repair();
    } else if (m_header->repair_pending) {
        const_cast<Machine*>(this)->repair();
    }
    if (m_header->broken)
        refuse_broken();
}

void Machine::unlock() const
{
    if (--m_lock_depth > 0)
        return;
    // Cleared while the mutex is still held. Done afterwards, it could wipe the id that the next
    // holder in this process has just stored.
    __atomic_store_n(&m_lock_thread, 0ul, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&m_header->mutex);
}

Machine::Guard::Guard(const Machine& machine)
    : m_machine(machine)
{
    m_machine.lock();
}

Machine::Guard::~Guard()
{
    m_machine.unlock();
}

// ---------------------------------------------------------------- physical memory, registers

bool Machine::enhanced() const
{
    return m_header->enhanced != 0;
}

uint32_t Machine::memory_size() const
{
    return m_header->memory_size;
}

uint64_t Machine::capacity() const
{
    // Counts frames and paging slots alike, including the system's own frames: 4096 frames and
    // 16384 slots give 20480 pages, or 80 MB.
    return (uint64_t(m_header->frames) + m_header->swap_slots) * kPageSize;
}

uint32_t Machine::free_frames() const
{
    Guard guard(*this);
    return m_header->free_frames;
}

uint8_t* Machine::physical_pointer(uint32_t physical) const
{
    // Checks the first byte only; the caller must keep the rest of its access below memory_size().
    return physical < m_header->memory_size ? m_physical + physical : nullptr;
}

bool Machine::read_physical(uint32_t physical, void* out, size_t count) const
{
    // Added in 64 bits: 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass. A range that
    // does not fit is refused whole, with nothing copied.
    if (uint64_t(physical) + count > m_header->memory_size)
        return false;
    std::memcpy(out, m_physical + physical, count);
    return true;
}

bool Machine::write_physical(uint32_t physical, const void* in, size_t count)
{
    if (uint64_t(physical) + count > m_header->memory_size)
        return false;
    std::memcpy(m_physical + physical, in, count);
    return true;
}

uint32_t Machine::cr3() const
{
    return m_header->cr3;
}

Machine::TableRegister Machine::gdtr() const
{
    return {m_header->gdt_base, m_header->gdt_limit};
}

uint16_t Machine::ldtr() const
{
    return m_header->ldtr;
}

Machine::TableRegister Machine::ldt() const
{
    auto d = descriptor(m_header->ldtr);
    if (!d)
        return {};
    // The register's limit has 16 bits, so a larger one is capped. The LDT laid out by boot() has
    // exactly 0xFFFF.
    return {d->base, uint16_t(std::min<uint32_t>(d->limit, 0xFFFF))};
}

uint64_t Machine::generation() const
{
    return __atomic_load_n(&m_header->generation, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- paging

uint32_t Machine::page_directory_entry(uint32_t index) const
{
    uint32_t at = (m_header->cr3 & kPteFrameMask) + index * 4;
    // An entry that cannot exist reads as 0, whose present bit is clear, so callers treat it as a
    // missing table.
    if (index >= 1024 || at + 4 > m_header->memory_size)
        return 0;
    uint32_t entry;
    std::memcpy(&entry, m_physical + at, 4);
    return entry;
}

uint32_t Machine::page_table_entry(uint32_t linear) const
{
    // Walks both levels: 0x80010000 uses directory entry 512, then table entry 16. The entry is
    // returned as it stands, and that of a page in the paging file is not zero, so callers must
    // test the present bit.
    uint32_t pde = page_directory_entry(linear >> 22);
    if (!(pde & kPtePresent))
        return 0;
    uint32_t at = (pde & kPteFrameMask) + ((linear >> 12) & 0x3FF) * 4;
    if (at + 4 > m_header->memory_size)
        return 0;
    uint32_t entry;
    std::memcpy(&entry, m_physical + at, 4);
    return entry;
}

std::optional<uint32_t> Machine::linear_to_physical(uint32_t linear) const
{
    uint32_t pte = page_table_entry(linear);
    if (!(pte & kPtePresent))
        return std::nullopt;
    // The frame replaces the upper 20 bits and the offset in the page stays: 0xF0001234 gives
    // 0x1234 through the physical window.
    return (pte & kPteFrameMask) | (linear & 0xFFF);
}

uint32_t* Machine::page_table_slot(uint32_t linear, bool create)
{
    // Takes no Guard, so the caller must hold the lock while it uses the returned entry. The entry
    // may itself be empty; null means that there is no table and none was made.
    Header& h = *m_header;
    auto* pd = reinterpret_cast<uint32_t*>(m_physical + (h.cr3 & kPteFrameMask));
    uint32_t& pde = pd[linear >> 22];
    if (!(pde & kPtePresent)) {
        uint32_t frame;
        if (!create || available_pages() == 0 || !obtain_frame(frame, false))
            return nullptr;
        // Cleared before the directory points to it, since leftover bytes would read as page-table
        // entries.
        std::memset(m_physical + size_t(frame) * kPageSize, 0, kPageSize);
        pde = frame * kPageSize | kPtePresent | kPteWritable | kPteUser;
    }
    uint32_t table = pde & kPteFrameMask;
    if (table >= h.memory_size)
        return nullptr;
    return reinterpret_cast<uint32_t*>(m_physical + table) + ((linear >> 12) & 0x3FF);
}

uint8_t* Machine::host_pointer(uint32_t linear, uint32_t size)
{
    Guard guard(*this);
    // Brings this program's mirror in line with the page tables for every page the range touches.
    // A size of 0 counts as one byte and the end stops at 4 GB; 2 bytes at 0x1FFF cover pages 1
    // and 2.
    uint64_t end = std::min<uint64_t>(uint64_t(linear) + std::max<uint32_t>(size, 1), kLinearSpace);
    uint32_t first = linear / kPageSize;
    uint32_t last = uint32_t((end - 1) / kPageSize);

    // Pages to change, gathered into runs of consecutive frames with one protection.
    uint32_t run_page = 0, run_count = 0, run_value = 0;
    auto flush = [&] {
        if (!run_count)
            return;
        uint8_t* at = m_mirror + uint64_t(run_page) * kPageSize;
        size_t bytes = size_t(run_count) * kPageSize;
        // MAP_FIXED puts inaccessible memory over the old mapping in one step. Merely unmapping
        // would leave a hole in the reservation that an unrelated mapping could land in.
        if (run_value == 0) {
            ::mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
            for (uint32_t i = 0; i < run_count; ++i)
                m_mirrored[run_page + i] = m_dormant[run_page + i] = 0;
        } else {
            // Undoes the frame + 1 encoding, which keeps frame 0 distinct from 0 for not mapped.
            uint32_t frame = (run_value & ~kMirroredWritable) - 1;
            int prot = (run_value & kMirroredWritable) ? PROT_READ | PROT_WRITE : PROT_READ;
            void* p = ::mmap(at, bytes, prot, MAP_SHARED | MAP_FIXED, m_fd,
                             off_t(m_header->header_size) + off_t(frame) * kPageSize);
            for (uint32_t i = 0; i < run_count; ++i) {
                // Later pages of the run hold the following frames, hence the added index. After a
                // failure 0 is stored, so that the next call tries the page again.
                m_mirrored[run_page + i] = p == MAP_FAILED ? 0 : run_value + (run_value ? i : 0);
                if (p != MAP_FAILED)
                    note_mapped(run_page + i, frame + i);
            }
        }
        run_count = 0;
    };

    for (uint64_t page = first; page <= last; ++page) {
        uint32_t pde = page_directory_entry(uint32_t(page >> 10));
        if (!(pde & kPtePresent)) {
            // A whole 4 MB without a page table: only pages mapped before need undoing.
            uint64_t stop = std::min<uint64_t>(((page >> 10) + 1) << 10, uint64_t(last) + 1);
            for (; page < stop; ++page) {
                if (m_mirrored[page] != 0) {
                    // Only a run of removals that ends right at this page can grow; pages that
                    // were never mapped leave gaps and split the runs.
                    if (run_count && (run_value != 0 || run_page + run_count != page))
                        flush();
                    if (!run_count)
                        run_page = uint32_t(page), run_value = 0;
                    ++run_count;
                }
            }
            // The inner loop has stopped one past the last page handled, and the outer loop's
            // increment would skip that page without this step back.
            --page;
            continue;
        }
        uint32_t pte = page_table_entry(uint32_t(page * kPageSize));
        uint32_t frame = pte >> 12;
        uint32_t want = 0;
        // A frame number beyond memory is treated like an absent page, since mapping it would
        // reach past the end of the object.
        if ((pte & kPtePresent) && frame < m_header->frames)
            want = (frame + 1) | (mirror_writable(uint32_t(page), pte) ? kMirroredWritable : 0);
        if (m_mirrored[page] == want) {
            // Mapped so already; made known to the pager if that was in an earlier incarnation.
            if (want)
                note_mapped(uint32_t(page), frame);
            continue;
        }
        // One mmap covers only consecutive frames with one protection. After frame 300 writable,
        // value 0x8000012D, the next page joins if it wants 0x8000012E, frame 301 writable;
        // another frame or a read-only page starts a new run.
        bool extends = run_count && run_page + run_count == page &&
                       (want == 0 ? run_value == 0 : run_value != 0 && want == run_value + run_count);
        if (!extends) {
            flush();
            run_page = uint32_t(page);
            run_value = want;
        }
        ++run_count;
    }
    flush();
    return m_mirror + linear;
}

std::optional<uint32_t> Machine::map_physical(uint32_t physical, uint32_t size)
{
    // Nothing is mapped here, as boot() has already mapped all frames in the window. The whole
    // range must lie in memory, or the caller would run past the window's last entry.
    if (size == 0 || uint64_t(physical) + size > m_header->memory_size)
        return std::nullopt;
    return kPhysicalWindow + physical;
}

// ---------------------------------------------------------------- descriptors

// The physical address `linear` maps to, written to `physical`; false when it is not present.
// (A flag and an out parameter: an optional built on the stack and read back whole stalls the
// store forwarding on every descriptor an allocation writes.)
bool Machine::physical_of(uint32_t linear, uint32_t& physical) const
{
    uint32_t pte = page_table_entry(linear);
    if (!(pte & kPtePresent))
        return false;
    physical = (pte & kPteFrameMask) | (linear & 0xFFF);
    return true;
}

// Where the descriptor of `selector` lies in physical memory, as GDTR, LDTR and the tables say.
bool Machine::descriptor_address(uint16_t selector, uint32_t& at) const
{
    uint32_t base = m_header->gdt_base, limit = m_header->gdt_limit;
    // Bit 2 of a selector chooses the LDT, whose own base and limit come from the GDT descriptor
    // that LDTR names. Selector 0x0107 gives offset 0x100, LDT entry 32, at linear 0x80010100.
    if (selector & 4) {
        uint32_t ldt_offset = m_header->ldtr & 0xFFF8u;
        uint32_t entry;
        if (ldt_offset + 7 > limit || !physical_of(base + ldt_offset, entry) || entry + 8 > m_header->memory_size)
            return false;
        uint64_t raw;
        std::memcpy(&raw, m_physical + entry, 8);
        // The decoded LDT descriptor is kept with the raw eight bytes it came from and decoded
        // again only when they differ, so a change made by any program is noticed. These kept
        // fields need the lock, which both callers hold.
        if (raw != m_ldt_raw || !m_ldt_decoded) {
            m_ldt = Descriptor::decode(m_physical + entry);
            m_ldt_raw = raw;
            m_ldt_decoded = true;
        }
        if (!m_ldt.present())
            return false;
        base = m_ldt.base;
        limit = m_ldt.limit;
    }
    uint32_t offset = selector & 0xFFF8u;
    // All eight bytes must lie within the limit, so the last one, offset + 7, is compared.
    return uint64_t(offset) + 7 <= limit && physical_of(base + offset, at) && at + 8 <= m_header->memory_size;
}

std::optional<Descriptor> Machine::descriptor(uint16_t selector) const
{
    Guard guard(*this);
    uint32_t at;
    if (!descriptor_address(selector, at))
        return std::nullopt;
    // The descriptor's own present bit is not tested: an empty entry inside the table is decoded
    // and returned, and only an unreachable one gives nullopt.
    return Descriptor::decode(m_physical + at);
}

bool Machine::set_descriptor(uint16_t selector, const Descriptor& descriptor)
{
    Guard guard(*this);
    uint32_t at;
    if (!descriptor_address(selector, at))
        return false;
    // Written through physical memory, so the read-only mapping of the tables does not matter.
    // Rewriting the LDT's own GDT entry needs no extra step, as descriptor_address() compares its
    // bytes on each use.
    descriptor.encode(m_physical + at);
    return true;
}

} // namespace win16::vmm
