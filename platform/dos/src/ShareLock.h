// Share modes between the programs of a desktop. The desktop's runtime directory holds share
// tables per device, `share/DEV-N`, in which every host file owns 128 bytes from 128 times bits 4
// to 43 of its inode number; N is made of the rest (bits 0 to 3, and above them bits 44 and up),
// so that neighbouring files lie in different tables. Each open holds shared open-file-description
// locks on the bytes of its file that say what it does and what it denies (reading, writing,
// denying either), and an open that writes or denies reading also holds an exclusive lock on a
// slot of its kind, which an open that only reads meets in the one lock it takes (the layout is in
// ShareLock.cpp). A gate byte, locked exclusively, makes the look-and-decide of an open that is not
// alone with the file atomic. The locks belong
// to the open, not to the process, so they vanish with it: a program that dies, even by SIGKILL,
// leaves no share lock behind. Opening and closing a file creates and removes nothing: each
// process keeps the descriptions of the tables it has opened, and an open borrows one that holds
// no locks and gives it back, unlocked, when it closes.
#pragma once

#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace win16::dos {

class SharePool;

// How many forks this process is away from the one that first asked (0 in it).
unsigned fork_generation();

class ShareLock final {
public:
    enum Access { Read = 1, Write = 2 };
    enum Deny { DenyNone = 0, DenyRead = 1, DenyWrite = 2 };

    // Takes the share lock of an open with `access` (Read, Write or both) that denies `deny`
    // to the others. Returns null with `error` 32 when it conflicts with an open of the desktop,
    // or another DOS error when the runtime directory cannot be used. Safe to call from any
    // thread; opens of one process conflict with each other as with those of other processes.
    static std::unique_ptr<ShareLock> acquire(const std::filesystem::path& runtime_dir, dev_t dev, ino_t ino,
                                              int access, int deny, int& error);
    ~ShareLock();
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;

    // The table that holds the share locks of a host file, and where its bytes start.
    static std::filesystem::path table_of(const std::filesystem::path& runtime_dir, dev_t dev, ino_t ino);
    static off_t first_byte_of(ino_t ino);

private:
    ShareLock(std::shared_ptr<SharePool> pool, int fd, off_t base)
        : m_pool(std::move(pool))
        , m_fd(fd)
        , m_base(base)
        , m_owner(fork_generation())
    {
    }
    std::shared_ptr<SharePool> m_pool;
    int m_fd = -1;
    off_t m_base = 0;
    unsigned m_owner; // a forked child's copy leaves the parent's locks alone
};

// True when some process on the host has the file open for writing, as far as the kernel tells
// (a read lease is refused while a writer exists). `fd` is open for reading only. When leases are
// unavailable (a file of another user, a file system without them) it answers false.
bool host_has_writer(int fd);

} // namespace win16::dos
