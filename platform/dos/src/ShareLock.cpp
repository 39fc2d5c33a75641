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

constexpr off_t kReading = 0, kWriting = 1, kDenyingRead = 2, kDenyingWrite = 3, kGate = 8, kBytesPerFile = 16;
constexpr int kLowInodeBits = 40;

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

    int take(int& error)
    {
        {
            std::lock_guard lock(m_mutex);
            forget_inherited();
            if (!m_free.empty()) {
                int fd = m_free.back();
                m_free.pop_back();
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
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<SharePool>> pools;
    std::lock_guard lock(guard);
    auto& pool = pools[table.string()];
    if (!pool)
        pool = std::make_shared<SharePool>(table);
    return pool;
}

} // namespace

fs::path ShareLock::table_of(const fs::path& runtime_dir, dev_t dev, ino_t ino)
{
    return runtime_dir / "share" / (std::to_string(dev) + "-" + std::to_string(ino >> kLowInodeBits));
}

off_t ShareLock::first_byte_of(ino_t ino)
{
    return static_cast<off_t>(ino & ((ino_t(1) << kLowInodeBits) - 1)) * kBytesPerFile;
}

std::unique_ptr<ShareLock> ShareLock::acquire(const fs::path& runtime_dir, dev_t dev, ino_t ino, int access,
                                              int deny, int& error)
{
    error = kNoError;
    std::shared_ptr<SharePool> pool = pool_for(table_of(runtime_dir, dev, ino));
    const off_t base = first_byte_of(ino);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = pool->take(error);
        if (fd < 0)
            return nullptr;
        if (set_lock(fd, F_WRLCK, base + kGate, 1, true) != 0) {
            ::close(fd);
            error = kGeneralFailure;
            return nullptr;
        }
        // A table that was removed (the runtime directory made afresh) is no longer the one the
        // other programs lock in: start again on the file that the name names now.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            pool->drop_all();
            continue;
        }
        bool conflict = !free_of_others(fd, base + kReading, kDenyingWrite + 1) &&
                        (((deny & DenyRead) && held_by_other(fd, base + kReading)) ||
                        ((deny & DenyWrite) && held_by_other(fd, base + kWriting)) ||
                        ((access & Read) && held_by_other(fd, base + kDenyingRead)) ||
                        ((access & Write) && held_by_other(fd, base + kDenyingWrite)));
        bool ok = true;
        if (!conflict)
            ok = (!(access & Read) || set_lock(fd, F_RDLCK, base + kReading, 1, false) == 0) &&
                 (!(access & Write) || set_lock(fd, F_RDLCK, base + kWriting, 1, false) == 0) &&
                 (!(deny & DenyRead) || set_lock(fd, F_RDLCK, base + kDenyingRead, 1, false) == 0) &&
                 (!(deny & DenyWrite) || set_lock(fd, F_RDLCK, base + kDenyingWrite, 1, false) == 0);
        if (conflict || !ok) {
            // Gives back the gate and whatever was taken, in one step.
            if (set_lock(fd, F_UNLCK, base, kBytesPerFile, false) == 0)
                pool->give(fd);
            else
                ::close(fd);
            error = conflict ? kSharingViolation : kGeneralFailure;
            return nullptr;
        }
        set_lock(fd, F_UNLCK, base + kGate, 1, false);
        return std::unique_ptr<ShareLock>(new ShareLock(std::move(pool), fd, base));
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
