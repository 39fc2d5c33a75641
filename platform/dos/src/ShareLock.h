// Share modes between the programs of a desktop. Every open file has a lock file in the desktop's
// runtime directory, named after the host file's device and inode; each open holds shared
// open-file-description locks on the bytes that say what it does and what it denies:
//
//   byte 0 reading, byte 1 writing, byte 2 denying reading, byte 3 denying writing
//
// and byte 8, locked exclusively, makes the test-and-take of a new open atomic. The locks belong
// to the open, not to the process, so they vanish with it: a program that dies, even by SIGKILL,
// leaves no share lock behind. A lock file that no open holds any more is removed by the last
// one to close.
#pragma once

#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace win16::dos {

class ShareLock final {
public:
    enum Access { Read = 1, Write = 2 };
    enum Deny { DenyNone = 0, DenyRead = 1, DenyWrite = 2 };

    // Takes the share lock of an open with `access` (Read, Write or both) that denies `deny`
    // to the others. Returns null with `error` 32 when it conflicts with an open of the desktop,
    // or another DOS error when the runtime directory cannot be used.
    static std::unique_ptr<ShareLock> acquire(const std::filesystem::path& runtime_dir, dev_t dev, ino_t ino,
                                              int access, int deny, int& error);
    ~ShareLock();
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;

private:
    ShareLock(int fd, std::filesystem::path path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
    }
    int m_fd = -1;
    std::filesystem::path m_path;
};

// True when some process on the host has the file open for writing, as far as the kernel tells
// (a read lease is refused while a writer exists). `fd` is open for reading only. When leases are
// unavailable (a file of another user, a file system without them) it answers false.
bool host_has_writer(int fd);

} // namespace win16::dos
