#include "ShareLock.h"

#include "DosFileSystem.h"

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

// The bytes of the usual opens lie side by side (reading and denying writing; reading, denying
// both), so that each takes its share in one lock.
constexpr off_t kReading = 0, kDenyingWrite = 1, kDenyingRead = 2, kWriting = 3, kGate = 8, kBytesPerFile = 16;
constexpr off_t kStateBytes = 4;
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

std::shared_ptr<SharePool> pool_for(const fs::path& table)
{
    // Most opens of a thread go to the table of the device it opened last: that one is kept at
    // hand, so the opens of several threads do not meet at the map's lock.
    thread_local std::string last_table;
    thread_local std::shared_ptr<SharePool> last_pool;
    if (last_pool && last_table == table.native())
        return last_pool;
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<SharePool>> pools;
    std::lock_guard lock(guard);
    auto& pool = pools[table.string()];
    if (!pool)
        pool = std::make_shared<SharePool>(table);
    last_table = table.native();
    last_pool = pool;
    return pool;
}

// The bytes an open holds, as a mask of the first kStateBytes.
unsigned state_bytes(int access, int deny)
{
    unsigned m = 0;
    if (access & ShareLock::Read)
        m |= 1u << kReading;
    if (access & ShareLock::Write)
        m |= 1u << kWriting;
    if (deny & ShareLock::DenyRead)
        m |= 1u << kDenyingRead;
    if (deny & ShareLock::DenyWrite)
        m |= 1u << kDenyingWrite;
    return m;
}

// Read locks on the bytes of `mask`, one call for each run of neighbouring bytes.
bool lock_bytes(int fd, off_t base, unsigned mask)
{
    for (off_t b = 0; b < kStateBytes;) {
        if (!(mask & (1u << b))) {
            ++b;
            continue;
        }
        off_t end = b;
        while (end < kStateBytes && (mask & (1u << end)))
            ++end;
        if (set_lock(fd, F_RDLCK, base + b, end - b, false) != 0)
            return false;
        b = end;
    }
    return true;
}

// Whether an open of another description conflicts with ours, byte by byte.
bool conflicts(int fd, off_t base, int access, int deny)
{
    return ((deny & ShareLock::DenyRead) && held_by_other(fd, base + kReading)) ||
           ((deny & ShareLock::DenyWrite) && held_by_other(fd, base + kWriting)) ||
           ((access & ShareLock::Read) && held_by_other(fd, base + kDenyingRead)) ||
           ((access & ShareLock::Write) && held_by_other(fd, base + kDenyingWrite));
}

} // namespace

fs::path ShareLock::table_of(const fs::path& runtime_dir, dev_t dev, ino_t ino)
{
    ino_t n = (ino & (kTables - 1)) | ((ino >> (kTableBits + kLowInodeBits)) << kTableBits);
    return runtime_dir / "share" / (std::to_string(dev) + "-" + std::to_string(n));
}

off_t ShareLock::first_byte_of(ino_t ino)
{
    return static_cast<off_t>((ino >> kTableBits) & ((ino_t(1) << kLowInodeBits) - 1)) * kBytesPerFile;
}

// Every open first takes the locks of what it does and denies, then looks: when nobody else holds
// a lock on the file's bytes (nor the gate), it is alone and done, in two or three calls. Two opens
// that come at once each see the other, as each looks after it took. When it is not alone, it
// takes the gate, which makes the look and the decision of one open at a time, looks byte by byte,
// and keeps its locks or gives them all back. An open that took its locks a moment ago and is
// on its way to the gate looks like a holder to the one at the gate; so a conflict is looked at
// again after a pause before it is answered with 32.
std::unique_ptr<ShareLock> ShareLock::acquire(const fs::path& runtime_dir, dev_t dev, ino_t ino, int access,
                                              int deny, int& error)
{
    error = kNoError;
    std::shared_ptr<SharePool> pool = pool_for(table_of(runtime_dir, dev, ino));
    const off_t base = first_byte_of(ino);
    const unsigned mine = state_bytes(access, deny);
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
        if (!lock_bytes(fd, base, mine)) {
            give_back();
            error = kGeneralFailure;
            return nullptr;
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
        give_back();
        if (++conflicts_seen > 3) {
            error = kSharingViolation;
            return nullptr;
        }
        // Long enough for an open between its locks and the gate to come through it.
        ::usleep(conflicts_seen == 1 ? 50 : 400);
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
