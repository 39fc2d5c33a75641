// OpenFile and the _l* calls: a program's table of DOS file handles over host descriptors, each
// open holding its share lock for as long as it is open.
#include "win16/file.h"

#include "DosFileSystem.h"
#include "ShareLock.h"
#include "win16/core/Prefix.h"
#include "win16/vmm/Residency.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace win16::dos;

namespace {

// Handles 0 to 4 are DOS's standard devices; a program has the rest of its 255.
constexpr int kFirstHandle = 5;
constexpr int kHandleLimit = 255;

// An open file. The table and the calls share it, so a handle closed while another thread
// still reads through it keeps its descriptor until that read is done. `mutex` keeps the calls
// on one handle in order, as DOS would; calls on different handles run side by side.
struct OpenFileEntry {
    int fd = -1;
    std::unique_ptr<ShareLock> share;
    std::mutex mutex;
    // The file position, kept here so that reads and writes go to it directly (pread, pwrite)
    // and a seek to the start or the current place costs no system call. Guarded by `mutex`.
    off_t pos = 0;
    // The size taken at the open, for a handle that only reads and denies writing: nobody of the
    // desktop may write the file and no host writer had it open, so it is the file's size for as
    // long as the share mode is kept. -1 for others, whose size is asked for at each seek.
    off_t fixed_size = -1;

    OpenFileEntry(int fd_, std::unique_ptr<ShareLock> share_)
        : fd(fd_)
        , share(std::move(share_))
    {
    }
    ~OpenFileEntry()
    {
        ::close(fd);
        share.reset(); // after the descriptor, as the file is no longer open
    }
    OpenFileEntry(const OpenFileEntry&) = delete;
    OpenFileEntry& operator=(const OpenFileEntry&) = delete;
};

// The program's handles. Each slot is its own atomic pointer on a cache line of its own, so the
// threads of a program that read and close different files never wait for each other here. Which
// handles are taken is a bitmap beside them: the lowest free handle is found in one word, where a
// scan of the slots would meet every slot the other threads are using.
struct alignas(64) Slot {
    std::atomic<std::shared_ptr<OpenFileEntry>> entry;
};
constexpr int kWords = (kHandleLimit + 63) / 64;

struct HandleTable {
    std::array<Slot, kHandleLimit> slots;
    alignas(64) std::array<std::atomic<uint64_t>, kWords> taken;
    HandleTable()
    {
        // The standard devices' handles and those past the limit are never free.
        for (int w = 0; w < kWords; ++w) {
            uint64_t bits = 0;
            for (int b = 0; b < 64; ++b) {
                int h = w * 64 + b;
                if (h < kFirstHandle || h >= kHandleLimit)
                    bits |= uint64_t(1) << b;
            }
            taken[w].store(bits, std::memory_order_relaxed);
        }
    }
};

HandleTable& handles()
{
    static HandleTable table;
    return table;
}

std::shared_ptr<OpenFileEntry> entry_of(HFILE h)
{
    if (h < kFirstHandle || h >= kHandleLimit)
        return nullptr;
    return handles().slots[h].entry.load();
}

// The lowest handle free at the moment it is looked at; kHandleLimit when all are taken.
int lowest_free()
{
    auto& table = handles();
    for (int w = 0; w < kWords; ++w) {
        uint64_t free = ~table.taken[w].load(std::memory_order_acquire);
        if (free)
            return w * 64 + __builtin_ctzll(free);
    }
    return kHandleLimit;
}

bool has_free_handle()
{
    return lowest_free() < kHandleLimit;
}

// The lowest free handle, now holding `entry`; -1 when all are taken.
int install(std::shared_ptr<OpenFileEntry> entry)
{
    auto& table = handles();
    for (int w = 0; w < kWords; ++w) {
        uint64_t bits = table.taken[w].load(std::memory_order_relaxed);
        while (~bits) {
            int b = __builtin_ctzll(~bits);
            if (table.taken[w].compare_exchange_weak(bits, bits | (uint64_t(1) << b), std::memory_order_acq_rel)) {
                int h = w * 64 + b;
                table.slots[h].entry.store(std::move(entry));
                return h;
            }
        }
    }
    return -1;
}

std::shared_ptr<OpenFileEntry> remove(HFILE h)
{
    if (h < kFirstHandle || h >= kHandleLimit)
        return nullptr;
    auto& table = handles();
    // Only the call that takes the entry frees the handle: a second close of it finds none.
    std::shared_ptr<OpenFileEntry> entry = table.slots[h].entry.exchange(nullptr);
    if (entry)
        table.taken[h / 64].fetch_and(~(uint64_t(1) << (h % 64)), std::memory_order_release);
    return entry;
}

struct OpenResult {
    int error = kNoError;
    HFILE handle = HFILE_ERROR;
    std::string dos_path;
    bool existed = false;
};

// `style` holds the access in bits 0-1 and the sharing in bits 4-6, as OpenFile and _lopen take
// them. `keep` false opens only to test (OF_EXIST) and closes again.
OpenResult open_dos_file(const char* name, UINT style, bool create, bool keep)
{
    OpenResult out;
    int access_bits = style & 3;
    int sharing = style & 0x70;
    if (access_bits == 3 || sharing > OF_SHARE_DENY_NONE) {
        out.error = kInvalidAccess;
        return out;
    }
    DosFileSystem& dfs = DosFileSystem::current();
    const char* path = name ? name : "";
    // Creating checks the directory as it is now; opening may go by a running search's listing.
    ResolvedPath r = dfs.resolve(path, create ? DosFileSystem::Want::Parent : DosFileSystem::Want::Existing,
                                 create ? DosFileSystem::Through::Checked : DosFileSystem::Through::AnyListing);
    if (r.error) {
        out.error = r.error;
        return out;
    }
    out.dos_path = r.dos_path();
    out.existed = r.exists;
    if (r.trailing_separator || r.dos_names.empty()) {
        out.error = kAccessDenied; // a directory, not a file
        return out;
    }
    if (keep && !has_free_handle()) {
        out.error = kTooManyOpenFiles;
        return out;
    }

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (create)
        flags |= O_CREAT | O_RDWR; // emptied below, once the share modes allow it
    else
        flags |= access_bits == OF_WRITE ? O_WRONLY : access_bits == OF_READWRITE ? O_RDWR : O_RDONLY;
    int deny = sharing == OF_SHARE_EXCLUSIVE     ? ShareLock::DenyRead | ShareLock::DenyWrite
               : sharing == OF_SHARE_DENY_WRITE ? ShareLock::DenyWrite
               : sharing == OF_SHARE_DENY_READ  ? ShareLock::DenyRead
                                                : ShareLock::DenyNone;
    bool reading_only = (flags & O_ACCMODE) == O_RDONLY;
    // The last name opens in the descriptor of the listing it was found in: no second walk.
    auto open_leaf = [&](int how) {
        if (r.parent && r.parent->fd() >= 0 && !r.host_names.empty())
            return ::openat(r.parent->fd(), r.host_names.back().c_str(), how, 0666);
        return ::open(r.host.c_str(), how, 0666);
    };
    // Denying others the right to write: a writer outside the desktop is a conflict too. An open
    // that writes itself asks before it opens, or it would find itself.
    if ((deny & ShareLock::DenyWrite) && !reading_only) {
        int probe = open_leaf(O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        bool writer = probe >= 0 && host_has_writer(probe);
        if (probe >= 0)
            ::close(probe);
        if (writer) {
            out.error = kSharingViolation;
            return out;
        }
    }
    int fd = open_leaf(flags);
    if (fd < 0 && errno == ENOENT && r.from_pass) {
        // Gone since the search listed it, or renamed: the path as the directories are now.
        int error = errno;
        r = dfs.resolve(path, DosFileSystem::Want::Existing, DosFileSystem::Through::Checked);
        if (r.error) {
            out.error = r.error;
            return out;
        }
        out.dos_path = r.dos_path();
        fd = r.trailing_separator || r.dos_names.empty() ? (errno = error, -1) : open_leaf(flags);
    }
    if (fd < 0) {
        out.error = dos_error_from_errno(errno);
        return out;
    }
    // O_NONBLOCK stays: it kept the open from waiting on a pipe or another's lease, and reads and
    // writes of a regular file do not heed it.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.error = kAccessDenied; // directories, devices and pipes are not opened as files
        return out;
    }

    int access = create || access_bits == OF_READWRITE ? ShareLock::Read | ShareLock::Write
                 : access_bits == OF_WRITE               ? ShareLock::Write
                                                         : ShareLock::Read;
    std::unique_ptr<ShareLock> share;
    try {
        share = ShareLock::acquire(win16::Prefix::current().runtime_dir(), st.st_dev, st.st_ino, access, deny,
                                   out.error);
    } catch (const std::exception&) {
        out.error = kGeneralFailure;
    }
    if (!share) {
        ::close(fd);
        return out;
    }
    if ((deny & ShareLock::DenyWrite) && reading_only && host_has_writer(fd)) {
        ::close(fd);
        out.error = kSharingViolation;
        return out;
    }
    if (create && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        out.error = dos_error_from_errno(errno);
        return out;
    }
    auto entry = std::make_shared<OpenFileEntry>(fd, std::move(share));
    if ((deny & ShareLock::DenyWrite) && reading_only)
        entry->fixed_size = st.st_size;
    if (!keep) {
        // A test of existence names the handle the file would have had.
        entry.reset();
        int free = lowest_free();
        out.handle = static_cast<HFILE>(free < kHandleLimit ? free : kFirstHandle);
        return out;
    }
    int handle = install(std::move(entry));
    if (handle < 0) {
        out.error = kTooManyOpenFiles; // another thread took the last one meanwhile
        return out;
    }
    out.handle = static_cast<HFILE>(handle);
    return out;
}

void fill_ofstruct(OFSTRUCT* of, const OpenResult& r)
{
    if (!of)
        return;
    of->cBytes = sizeof(OFSTRUCT);
    of->fFixedDisk = 1;
    of->nErrCode = static_cast<UINT>(r.error);
    if (!r.dos_path.empty()) {
        size_t n = std::min(r.dos_path.size(), sizeof of->szPathName - 1);
        std::memcpy(of->szPathName, r.dos_path.data(), n);
        of->szPathName[n] = 0;
    }
}

} // namespace

HFILE OpenFile(LPCSTR lpFileName, OFSTRUCT* lpReOpenBuff, UINT wStyle)
{
    // OF_REOPEN opens the path that an earlier call left in the record.
    std::string name;
    if ((wStyle & OF_REOPEN) && lpReOpenBuff)
        name.assign(lpReOpenBuff->szPathName, strnlen(lpReOpenBuff->szPathName, sizeof lpReOpenBuff->szPathName));
    else if (lpFileName)
        name = lpFileName;
    OpenResult r;
    if (wStyle & (OF_PARSE | OF_DELETE)) {
        DosFileSystem& dfs = DosFileSystem::current();
        ResolvedPath p = dfs.resolve(name, DosFileSystem::Want::Parent, DosFileSystem::Through::Checked);
        r.error = p.error;
        if (!p.error)
            r.dos_path = p.dos_path();
        if (!p.error && (wStyle & OF_DELETE)) {
            if (!p.exists)
                r.error = kFileNotFound;
            else if (::unlink(p.host.c_str()) != 0)
                r.error = errno == EISDIR ? kAccessDenied : dos_error_from_errno(errno);
            else
                r.handle = 1;
        } else if (!p.error) {
            r.handle = 0;
        }
    } else {
        r = open_dos_file(name.c_str(), wStyle, (wStyle & OF_CREATE) != 0, (wStyle & OF_EXIST) == 0);
    }
    // A failed call that got no full path leaves the record's path as it was.
    fill_ofstruct(lpReOpenBuff, r);
    return r.error ? HFILE_ERROR : r.handle;
}

HFILE _lopen(LPCSTR lpPathName, int iReadWrite)
{
    OpenResult r = open_dos_file(lpPathName, static_cast<UINT>(iReadWrite), false, true);
    return r.error ? HFILE_ERROR : r.handle;
}

HFILE _lcreat(LPCSTR lpPathName, int iAttribute)
{
    OpenResult r = open_dos_file(lpPathName, OF_READWRITE, true, true);
    if (r.error)
        return HFILE_ERROR;
    if (iAttribute & 1) {
        // Read-only: writable through this handle, refused to later opens for writing.
        if (auto e = entry_of(r.handle))
            ::fchmod(e->fd, 0444);
    }
    return r.handle;
}

HFILE _lclose(HFILE hFile)
{
    // The file closes here, or when a call on it in another thread is done.
    return remove(hFile) ? 0 : HFILE_ERROR;
}

// A buffer in the machine's memory may have pages out in the paging file, which the kernel would
// refuse with EFAULT rather than fault in: each piece is brought in before the call, and brought
// in again should another program have evicted it in between.
static size_t resident_piece(const char* at, size_t left, bool for_writing)
{
    size_t piece = std::min(left, win16::vmm::kResidentChunk);
    win16::vmm::make_host_range_resident(at, piece, for_writing);
    return piece;
}

static constexpr int kFaultRetries = 64;

static LONG read_all(HFILE hFile, void* buffer, size_t count)
{
    auto e = entry_of(hFile);
    if (!e || (!buffer && count))
        return -1;
    std::lock_guard lock(e->mutex);
    size_t done = 0;
    int retries = 0;
    while (done < count) {
        char* at = static_cast<char*>(buffer) + done;
        ssize_t n = ::pread(e->fd, at, resident_piece(at, count - done, true), e->pos);
        if (n < 0 && (errno == EINTR || (errno == EFAULT && ++retries < kFaultRetries)))
            continue;
        if (n < 0)
            return done ? static_cast<LONG>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
        e->pos += n;
        // Short of what was asked at the size the handle knows: the end, without asking again.
        if (e->fixed_size >= 0 && e->pos >= e->fixed_size && done < count)
            break;
    }
    return static_cast<LONG>(done);
}

static LONG write_all(HFILE hFile, const void* buffer, size_t count)
{
    auto e = entry_of(hFile);
    if (!e || (!buffer && count))
        return -1;
    std::lock_guard lock(e->mutex);
    if (count == 0) {
        // DOS: a write of no bytes sets the file's size to the current position.
        return ::ftruncate(e->fd, e->pos) == 0 ? 0 : -1;
    }
    size_t done = 0;
    int retries = 0;
    while (done < count) {
        const char* at = static_cast<const char*>(buffer) + done;
        ssize_t n = ::pwrite(e->fd, at, resident_piece(at, count - done, false), e->pos);
        if (n < 0 && (errno == EINTR || (errno == EFAULT && ++retries < kFaultRetries)))
            continue;
        if (n <= 0)
            return done ? static_cast<LONG>(done) : -1;
        done += static_cast<size_t>(n);
        e->pos += n;
    }
    return static_cast<LONG>(done);
}

UINT _lread(HFILE hFile, LPVOID lpBuffer, UINT wBytes)
{
    LONG n = read_all(hFile, lpBuffer, wBytes);
    return n < 0 ? static_cast<UINT>(HFILE_ERROR) : static_cast<UINT>(n);
}

UINT _lwrite(HFILE hFile, LPCVOID lpBuffer, UINT wBytes)
{
    LONG n = write_all(hFile, lpBuffer, wBytes);
    return n < 0 ? static_cast<UINT>(HFILE_ERROR) : static_cast<UINT>(n);
}

LONG _hread(HFILE hFile, LPVOID lpBuffer, LONG lBytes)
{
    if (lBytes < 0)
        return -1;
    return read_all(hFile, lpBuffer, static_cast<size_t>(lBytes));
}

LONG _hwrite(HFILE hFile, LPCVOID lpBuffer, LONG lBytes)
{
    if (lBytes < 0)
        return -1;
    return write_all(hFile, lpBuffer, static_cast<size_t>(lBytes));
}

LONG _llseek(HFILE hFile, LONG lOffset, int nOrigin)
{
    auto e = entry_of(hFile);
    if (!e || nOrigin < 0 || nOrigin > 2)
        return -1;
    std::lock_guard lock(e->mutex);
    off_t from = e->pos;
    if (nOrigin == 2 && e->fixed_size >= 0) {
        from = e->fixed_size;
    } else if (nOrigin == 2) {
        struct stat st {};
        if (::fstat(e->fd, &st) != 0)
            return -1;
        from = st.st_size;
    } else if (nOrigin == 0) {
        from = 0;
    }
    off_t pos = from + lOffset;
    // Before the start fails; a position the 32-bit result cannot carry fails too, and either
    // way the file stays where it was.
    if (pos < 0 || pos > INT32_MAX)
        return -1;
    e->pos = pos;
    return static_cast<LONG>(pos);
}
