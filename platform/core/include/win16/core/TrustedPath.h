// What a desktop reads as its configuration (the prefix, SYSTEM.INI, the drive map) decides what
// it runs and which host directories its programs see, so it must be the user's own: owned by the
// user and writable by nobody else, and so must every directory above it, which could otherwise
// be renamed or replaced under it. Links are not followed; each file is judged by the fstat of
// what was opened. The rules are ssh's for its own files:
//   - a directory above may also be root's, and may be writable by all when it is root's and
//     sticky (/tmp): then nobody else may rename or remove what the user made in it;
//   - "writable by the group" is allowed only for the user's private group (the group of that
//     one user and nobody else), as user-private-group systems make files with umask 002.
// Every refusal throws std::runtime_error with a message that names the path and what is wrong.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace win16 {

// A descriptor closed when it goes.
class OwnedFd final {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    ~OwnedFd();
    int get() const { return m_fd; }
    int release();

private:
    int m_fd = -1;
};

// Refuses `dir` and each directory above it (an absolute path without links, as from
// fs::canonical) unless each is root's or this user's and only its owner may change it (a sticky
// directory of root's excepted). For the directory a new one is made in, and for those above
// what is read.
void require_trusted_ancestors(const std::filesystem::path& dir);

// Opens the directory `name` in `at` (AT_FDCWD for a path) without following a link and refuses
// it unless it is this user's and only this user may change it.
OwnedFd open_trusted_directory(int at, const std::filesystem::path& name, const std::filesystem::path& shown_as);

// Reads the regular file `name` of the directory `dir_fd` without following a link; refuses it
// unless it is this user's and only this user may change it. Nothing when there is no such file.
std::optional<std::string> read_trusted_file(int dir_fd, const char* name, const std::filesystem::path& shown_as);

// Refuses the directory open as `dir_fd` unless each of its entries (not what a link points to)
// belongs to this user.
void require_own_entries(int dir_fd, const std::filesystem::path& shown_as);

} // namespace win16
