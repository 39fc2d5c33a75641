#include "ShareLock.h"

#include "DosFileSystem.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace win16::dos {

namespace {

// A file's bytes in its table. Every open holds read locks on the bytes of what it does and
// denies. Beside them lie two rows of slots: each open that writes holds a write lock on one
// writer slot, each open that denies reading one on a deny-read slot. An open that only reads
// locks, in one call, its own bytes together with the row of every kind of open it cannot stand
// beside: that one read lock is refused while such an open holds a slot there, and while it is
// held no such open can take a slot. So the opens that only read, which never conflict with each
// other, take their share in one call when nobody holds the file in a conflicting mode.
//
//   [ writer slots | denying writing | reading | deny-read slots | writing | denying reading | gate ]
constexpr off_t kSlots = 32;
constexpr off_t kWriterSlots = 0;
constexpr off_t kDenyingWrite = kWriterSlots + kSlots;
constexpr off_t kReading = kDenyingWrite + 1;
constexpr off_t kDenyReadSlots = kReading + 1;
constexpr off_t kWriting = kDenyReadSlots + kSlots;
constexpr off_t kDenyingRead = kWriting + 1;
constexpr off_t kGate = kDenyingRead + 1;
constexpr off_t kBytesPerFile = 128;
static_assert(kGate < kBytesPerFile, "a file's bytes hold its slots, its state and its gate");
// A device's files are spread over kTables tables by the low bits of their inode numbers: the
// kernel takes one lock for all the locks of a table, which opens on many threads would queue at.
constexpr int kTableBits = 4, kLowInodeBits = 40;
constexpr ino_t kTables = ino_t(1) << kTableBits;

int set_lock(int fd, short type, off_t start, off_t length, bool wait)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    int rc;
    do
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether another open holds a lock on `byte` (our own locks never conflict with our own fd).
bool held_by_other(int fd, off_t byte)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return true;
    return fl.l_type != F_UNLCK;
}

// Whether `byte` to `byte + count` hold no lock of another open: one question for the usual case
// of a file nobody else has open.
bool free_of_others(int fd, off_t byte, off_t count)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = count;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

} // namespace

unsigned fork_generation()
{
    // Counts the forks this process came out of, so a copy of the parent's state can tell it is
    // one without asking the kernel for its pid on every open.
    static std::atomic<unsigned> generation{0};
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(nullptr, nullptr, [] { ++generation; }); });
    return generation.load(std::memory_order_relaxed);
}

// The open descriptions of one share table that this process holds no locks through. Each open
// needs a description of its own (locks of one description never conflict with each other), and
// making one costs an open of the table; given back, it serves the next open.
class SharePool final {
public:
    explicit SharePool(fs::path path)
        : m_path(std::move(path))
    {
    }
    ~SharePool() { drop_all(); }
    SharePool(const SharePool&) = delete;
    SharePool& operator=(const SharePool&) = delete;

    // A description holding no locks; `reused` says it was opened before, and may name a table
    // removed since.
    int take(int& error, bool& reused)
    {
        reused = false;
        {
            std::lock_guard lock(m_mutex);
            forget_inherited();
            if (!m_free.empty()) {
                int fd = m_free.back();
                m_free.pop_back();
                reused = true;
                return fd;
            }
        }
        int fd = open_table();
        if (fd < 0 && errno == ENOENT && ::mkdir(m_path.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
            error = kGeneralFailure;
            return -1;
        }
        if (fd < 0)
            fd = open_table();
        if (fd < 0)
            error = errno == EMFILE || errno == ENFILE ? kTooManyOpenFiles : kGeneralFailure;
        return fd;
    }

    // `fd` holds no locks any more.
    void give(int fd)
    {
        std::lock_guard lock(m_mutex);
        forget_inherited();
        m_free.push_back(fd);
    }

    // The table was removed under us: its descriptions name a file nobody else will find.
    void drop_all()
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_free)
            ::close(fd);
        m_free.clear();
    }

private:
    int open_table() const { return ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }

    // A forked child shares the parent's descriptions, so it may not lock through them as its
    // own: it closes its copies (the parent's locks stay, they are the parent's) and opens anew.
    void forget_inherited()
    {
        unsigned me = fork_generation();
        if (m_owner == me)
            return;
        for (int fd : m_free)
            ::close(fd);
        m_free.clear();
        m_owner = me;
    }

    const fs::path m_path;
    std::mutex m_mutex;
    std::vector<int> m_free;
    unsigned m_owner = fork_generation();
};

namespace {

// Which of its device's tables holds a file.
ino_t table_number(ino_t ino)
{
    return (ino & (kTables - 1)) | ((ino >> (kTableBits + kLowInodeBits)) << kTableBits);
}

std::shared_ptr<SharePool> pool_for(const fs::path& runtime_dir, dev_t dev, ino_t ino)
{
    // Each thread keeps at hand the pools of the tables it used last, one for each of a device's
    // tables, so that its opens neither make the table's name nor meet the other threads at the
    // map's lock.
    struct Recent {
        dev_t dev = 0;
        ino_t n = 0;
        std::shared_ptr<SharePool> pool;
    };
    thread_local std::array<Recent, kTables> recent;
    thread_local std::string recent_dir;
    const ino_t n = table_number(ino);
    Recent& r = recent[n & (kTables - 1)];
    if (recent_dir != runtime_dir.native()) {
        recent = {};
        recent_dir = runtime_dir.native();
    } else if (r.pool && r.dev == dev && r.n == n) {
        return r.pool;
    }
    fs::path table = ShareLock::table_of(runtime_dir, dev, ino);
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<SharePool>> pools;
    std::lock_guard lock(guard);
    auto& pool = pools[table.string()];
    if (!pool)
        pool = std::make_shared<SharePool>(table);
    r = {dev, n, pool};
    return pool;
}

// Read locks on the bytes of what an open does and denies: reading and denying writing lie side
// by side, and so do writing and denying reading, so each pair is one call.
bool lock_state(int fd, off_t base, int access, int deny)
{
    auto pair = [&](off_t first, bool want_first, bool want_second) {
        if (!want_first && !want_second)
            return true;
        off_t start = want_first ? first : first + 1;
        off_t length = want_first && want_second ? 2 : 1;
        return set_lock(fd, F_RDLCK, base + start, length, false) == 0;
    };
    static_assert(kReading == kDenyingWrite + 1 && kDenyingRead == kWriting + 1, "the pairs lie side by side");
    return pair(kDenyingWrite, deny & ShareLock::DenyWrite, access & ShareLock::Read) &&
           pair(kWriting, access & ShareLock::Write, deny & ShareLock::DenyRead);
}

// A write lock on a free slot of the row from `first`; false when none is to be had, as every
// slot is held by another open of the same kind, or a reader that cannot stand beside this one
// holds the row.
bool take_slot(int fd, off_t first)
{
    for (off_t k = 0; k < kSlots; ++k) {
        if (set_lock(fd, F_WRLCK, first + k, 1, false) == 0)
            return true;
        if (errno != EAGAIN && errno != EACCES)
            return false;
    }
    return false;
}

// Whether an open of another description conflicts with ours, byte by byte.
bool conflicts(int fd, off_t base, int access, int deny)
{
    return ((deny & ShareLock::DenyRead) && held_by_other(fd, base + kReading)) ||
           ((deny & ShareLock::DenyWrite) && held_by_other(fd, base + kWriting)) ||
           ((access & ShareLock::Read) && held_by_other(fd, base + kDenyingRead)) ||
           ((access & ShareLock::Write) && held_by_other(fd, base + kDenyingWrite));
}

// The one read lock of an open that only reads: its own bytes and the rows of the opens it
// conflicts with (those that deny reading; and, when it denies writing, those that write).
struct ReaderSpan {
    off_t start, length;
};
ReaderSpan reader_span(int deny)
{
    off_t start = (deny & ShareLock::DenyWrite) ? kWriterSlots : kReading;
    return {start, kDenyReadSlots + kSlots - start};
}

} // namespace

fs::path ShareLock::table_of(const fs::path& runtime_dir, dev_t dev, ino_t ino)
{
    return runtime_dir / "share" / (std::to_string(dev) + "-" + std::to_string(table_number(ino)));
}

off_t ShareLock::first_byte_of(ino_t ino)
{
    return static_cast<off_t>((ino >> kTableBits) & ((ino_t(1) << kLowInodeBits) - 1)) * kBytesPerFile;
}

// An open that only reads, and denies no reading, first tries its one read lock (see the
// layout above): granted, it is done. Refused, an open that conflicts holds a slot, or is taking
// one, and it goes the way of every other open: take the locks of what it does and denies (and a
// slot in each row it belongs to), then look: when nobody else holds a lock on the file's bytes
// (nor the gate), it is alone and done. Two opens that come at once each see the other, as each
// looks after it took. When it is not alone, it takes the gate, which makes the look and the
// decision of one open at a time, looks byte by byte, and keeps its locks or gives them all back.
// An open that took its locks a moment ago and is on its way to the gate looks like a holder to
// the one at the gate; so a conflict is looked at again after a pause before it is answered
// with 32. An open that holds a slot holds its own bytes already, so a reader that was refused
// its one lock always finds the cause when it looks byte by byte.
std::unique_ptr<ShareLock> ShareLock::acquire(const fs::path& runtime_dir, dev_t dev, ino_t ino, int access,
                                              int deny, int& error)
{
    error = kNoError;
    std::shared_ptr<SharePool> pool = pool_for(runtime_dir, dev, ino);
    const off_t base = first_byte_of(ino);
    const bool reader = access == Read && !(deny & DenyRead);
    int conflicts_seen = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool reused = false;
        int fd = pool->take(error, reused);
        if (fd < 0)
            return nullptr;
        // A table that was removed (the runtime directory made afresh) is no longer the one the
        // other programs lock in: start again on the file that the name names now.
        struct stat st {};
        if (reused && (::fstat(fd, &st) != 0 || st.st_nlink == 0)) {
            ::close(fd);
            pool->drop_all();
            continue;
        }
        auto give_back = [&] {
            // The gate and whatever was taken, in one step.
            if (set_lock(fd, F_UNLCK, base, kBytesPerFile, false) == 0)
                pool->give(fd);
            else
                ::close(fd);
        };
        auto conflict_seen = [&] {
            give_back();
            if (++conflicts_seen > 3) {
                error = kSharingViolation;
                return true;
            }
            // Long enough for an open between its locks and the gate to come through it.
            ::usleep(conflicts_seen == 1 ? 50 : 400);
            return false;
        };
        if (reader) {
            ReaderSpan span = reader_span(deny);
            if (set_lock(fd, F_RDLCK, base + span.start, span.length, false) == 0)
                return std::unique_ptr<ShareLock>(new ShareLock(std::move(pool), fd, base));
            if (errno != EAGAIN && errno != EACCES) {
                give_back();
                error = kGeneralFailure;
                return nullptr;
            }
        }
        if (!lock_state(fd, base, access, deny)) {
            give_back();
            error = kGeneralFailure;
            return nullptr;
        }
        // The slots come after the state bytes: whoever meets a slot finds its holder's bytes.
        if (((access & Write) && !take_slot(fd, base + kWriterSlots)) ||
            ((deny & DenyRead) && !take_slot(fd, base + kDenyReadSlots))) {
            if (conflict_seen())
                return nullptr;
            continue;
        }
        if (free_of_others(fd, base, kGate + 1))
            return std::unique_ptr<ShareLock>(new ShareLock(std::move(pool), fd, base));
        if (set_lock(fd, F_WRLCK, base + kGate, 1, true) != 0) {
            ::close(fd);
            error = kGeneralFailure;
            return nullptr;
        }
        if (!conflicts(fd, base, access, deny)) {
            set_lock(fd, F_UNLCK, base + kGate, 1, false);
            return std::unique_ptr<ShareLock>(new ShareLock(std::move(pool), fd, base));
        }
        if (conflict_seen())
            return nullptr;
    }
    error = kGeneralFailure;
    return nullptr;
}

ShareLock::~ShareLock()
{
    if (m_fd < 0)
        return;
    if (m_owner != fork_generation()) {
        ::close(m_fd); // the description is the parent's too, and so are its locks
        return;
    }
    if (set_lock(m_fd, F_UNLCK, m_base, kBytesPerFile, false) == 0)
        m_pool->give(m_fd);
    else
        ::close(m_fd); // closing the description drops its locks all the same
}

bool host_has_writer(int fd)
{
    // A writer that opens the file while we hold the lease makes the kernel signal us, SIGIO by
    // default, which would end the program: ask for SIGURG instead, which is ignored unless a
    // program handles it. The lease is given back at once.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

} // namespace win16::dos
