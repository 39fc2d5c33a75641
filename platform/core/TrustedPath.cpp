/*
 * Decides whether files and directories may be relied on as the user's own, and throws
 * std::runtime_error as soon as one fails the test. The two open functions take a name relative to
 * a directory descriptor, open it without following a link, and then judge the fstat of that
 * descriptor, so a later rename cannot swap what was judged. Ownership and mode bits are tested in
 * one place, with a looser rule for the directories above. OwnedFd closes descriptors when a
 * refusal unwinds the stack.
 */
#include "win16/core/TrustedPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace win16 {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept
{
    // On self-assignment the close below would leave this object holding the number of a closed
    // descriptor.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Leaves -1 behind, which the destructor skips, so exactly one owner closes the descriptor.
int OwnedFd::release() { return std::exchange(m_fd, -1); }

namespace {

// `why` continues a sentence that starts with the path, so it needs no capital or subject.
[[noreturn]] void refuse(const fs::path& path, const std::string& why)
{
    throw std::runtime_error(path.string() + " " + why);
}

std::string mode_text(mode_t mode)
{
    char text[16];
    // The mask drops the file type bits: 0100664 prints as 0664, and 041777 as 1777.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The group of this user alone: no other account has it as its own group or is listed in it.
bool private_group(gid_t gid)
{
    const passwd* me = ::getpwuid(::getuid());
    const group* gr = ::getgrgid(gid);
    if (!me || !gr)
        return false;
    std::string my_name = me->pw_name;
    // The user belongs either through the passwd entry or by being listed in the group; one of the
    // two is enough.
    bool mine = me->pw_gid == gid;
    for (char** member = gr->gr_mem; member && *member; ++member) {
        if (my_name != *member)
            return false;
        mine = true;
    }
    if (!mine)
        return false;
    ::setpwent();
    bool alone = true;
    while (const passwd* pw = ::getpwent())
        if (pw->pw_gid == gid && pw->pw_uid != ::getuid())
            alone = false;
    ::endpwent();
    return alone;
}

// Why `st` may be changed by someone other than its owner; empty when it may not.
std::string writable_by_others(const struct stat& st, bool sticky_root_allowed)
{
    // Tested before the write bits, so a root-owned /tmp with mode 1777 passes when the caller
    // allows it.
    if (sticky_root_allowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0)
        return {};
    // Mode 0664 gets as far as the group lookup, 0644 skips it, and 0666 is refused without it.
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !private_group(st.st_gid)))
        return "can be changed by other users (mode " + mode_text(st.st_mode) +
               "): make it writable by its owner alone (chmod go-w)";
    return {};
}

void require_own(const struct stat& st, const fs::path& shown_as)
{
    if (st.st_uid != ::getuid())
        refuse(shown_as, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    if (std::string why = writable_by_others(st, false); !why.empty())
        refuse(shown_as, why);
}

[[noreturn]] void refuse_open(int at, const fs::path& name, const fs::path& shown_as, int error)
{
    // `error` was saved by the caller because fstatat may overwrite errno. ENOTDIR also arises for
    // a plain file where a directory was wanted, hence the S_ISLNK test.
    struct stat st {};
    if ((error == ELOOP || error == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        refuse(shown_as, "is a symbolic link: the desktop reads its settings only from files of its own");
    refuse(shown_as, std::string("cannot be opened: ") + std::strerror(error));
}

} // namespace

void require_trusted_ancestors(const fs::path& dir)
{
    // For /srv/a/b this checks /srv/a/b, /srv/a, /srv and /, then stops, as the root has no
    // relative part. A relative path ends in an empty one, which lstat rejects.
    for (fs::path at = dir;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0)
            refuse(at, std::string("cannot be examined: ") + std::strerror(errno));
        if (S_ISLNK(st.st_mode))
            refuse(at, "is a symbolic link");
        if (st.st_uid != ::getuid() && st.st_uid != 0)
            refuse(at, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        if (std::string why = writable_by_others(st, true); !why.empty())
            refuse(at, why);
        if (!at.has_relative_path())
            return;
    }
}

OwnedFd open_trusted_directory(int at, const fs::path& name, const fs::path& shown_as)
{
    OwnedFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        refuse_open(at, name, shown_as, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        refuse(shown_as, std::string("cannot be examined: ") + std::strerror(errno));
    require_own(st, shown_as);
    return fd;
}

std::optional<std::string> read_trusted_file(int dir_fd, const char* name, const fs::path& shown_as)
{
    // Non-blocking: a FIFO put in its place must not hold the program up before it is refused.
    OwnedFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        // Only a missing file is an ordinary outcome; other failures throw.
        if (errno == ENOENT)
            return std::nullopt;
        refuse_open(dir_fd, name, shown_as, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        refuse(shown_as, std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        refuse(shown_as, "is not a regular file");
    require_own(st, shown_as);
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(shown_as, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

void require_own_entries(int dir_fd, const fs::path& shown_as)
{
    // closedir closes the descriptor it was given, so a duplicate keeps the caller's `dir_fd`
    // open.
    DIR* dir = ::fdopendir(::dup(dir_fd));
    if (!dir)
        refuse(shown_as, std::string("cannot be listed: ") + std::strerror(errno));
    std::string foreign;
    uid_t owner = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::getuid()) {
            // Name and owner are copied out so that closedir runs before refuse throws; nothing
            // else would free `dir`.
            foreign = entry->d_name;
            owner = st.st_uid;
            break;
        }
    }
    ::closedir(dir);
    if (!foreign.empty())
        refuse(shown_as / foreign, "belongs to another user (uid " + std::to_string(owner) + ")");
}

} // namespace win16
