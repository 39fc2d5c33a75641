#include "ShareLock.h"

#include "DosFileSystem.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace win16::dos {

namespace {

constexpr off_t kReading = 0, kWriting = 1, kDenyingRead = 2, kDenyingWrite = 3, kGate = 8;

int set_lock(int fd, short type, off_t byte, bool wait)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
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

} // namespace

std::unique_ptr<ShareLock> ShareLock::acquire(const fs::path& runtime_dir, dev_t dev, ino_t ino, int access,
                                              int deny, int& error)
{
    error = kNoError;
    fs::path dir = runtime_dir / "share";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = kGeneralFailure;
        return nullptr;
    }
    fs::path path = dir / (std::to_string(dev) + "-" + std::to_string(ino));
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = errno == EMFILE || errno == ENFILE ? kTooManyOpenFiles : kGeneralFailure;
            return nullptr;
        }
        if (set_lock(fd, F_WRLCK, kGate, true) != 0) {
            ::close(fd);
            error = kGeneralFailure;
            return nullptr;
        }
        // The last closer may have removed the file between our open and our lock: start again
        // on the file that the name names now.
        struct stat by_fd {}, by_name {};
        if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_name) != 0 || by_fd.st_ino != by_name.st_ino ||
            by_fd.st_dev != by_name.st_dev) {
            ::close(fd);
            continue;
        }
        bool conflict = ((deny & DenyRead) && held_by_other(fd, kReading)) ||
                        ((deny & DenyWrite) && held_by_other(fd, kWriting)) ||
                        ((access & Read) && held_by_other(fd, kDenyingRead)) ||
                        ((access & Write) && held_by_other(fd, kDenyingWrite));
        if (!conflict) {
            bool ok = (!(access & Read) || set_lock(fd, F_RDLCK, kReading, false) == 0) &&
                      (!(access & Write) || set_lock(fd, F_RDLCK, kWriting, false) == 0) &&
                      (!(deny & DenyRead) || set_lock(fd, F_RDLCK, kDenyingRead, false) == 0) &&
                      (!(deny & DenyWrite) || set_lock(fd, F_RDLCK, kDenyingWrite, false) == 0);
            if (!ok) {
                ::close(fd);
                error = kGeneralFailure;
                return nullptr;
            }
        }
        set_lock(fd, F_UNLCK, kGate, false);
        if (conflict) {
            ::close(fd);
            error = kSharingViolation;
            return nullptr;
        }
        return std::unique_ptr<ShareLock>(new ShareLock(fd, path));
    }
    error = kGeneralFailure;
    return nullptr;
}

ShareLock::~ShareLock()
{
    if (m_fd < 0)
        return;
    // Remove the lock file when no other open holds anything in it; the gate keeps a new opener
    // from taking locks in between (it sees the file gone and makes a new one).
    if (set_lock(m_fd, F_WRLCK, kGate, true) == 0) {
        bool others = held_by_other(m_fd, kReading) || held_by_other(m_fd, kWriting) ||
                      held_by_other(m_fd, kDenyingRead) || held_by_other(m_fd, kDenyingWrite);
        if (!others)
            ::unlink(m_path.c_str());
    }
    ::close(m_fd);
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
