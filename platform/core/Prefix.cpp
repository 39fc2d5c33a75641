/*
 * Sets up the directory tree that stands for one Windows installation and ties the process to the
 * runtime directory belonging to it. The constructor makes the missing directories, checks who
 * could change them, fills in a default SYSTEM.INI and the drive links, and checks the result. It
 * then joins a runtime directory whose name is a hash of the canonical root, so programs started
 * on the same prefix meet in the same place. current() builds the prefix of this process on first
 * use.
 */
#include "win16/core/Prefix.h"

#include "win16/core/RuntimeDirectory.h"
#include "win16/core/TrustedPath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace win16 {

const char* const kDefaultSystemIni =
    "; SYSTEM.INI of this desktop.\r\n"
    "[boot]\r\n"
    "; enhanced (386 Enhanced mode) or standard\r\n"
    "mode=enhanced\r\n"
    "\r\n"
    "[386Enh]\r\n"
    "; physical memory of the machine in kilobytes\r\n"
    "MemoryKB=16384\r\n"
    "device=pgroot.386\r\n";

fs::path home_directory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/tmp";
}

// Makes what is missing of the prefix `dir` (absolute) with mode 0700 whatever the umask; what
// exists stays as it is. Nothing is made in a directory that another user could change: what is
// made there could be replaced under us.
static void make_prefix_directories(const fs::path& dir)
{
    fs::path existing = dir;
    std::vector<fs::path> missing;
    struct stat st {};
    // Climbs to the nearest path that exists. If only /home/u is there, /home/u/a/b leaves a/b and
    // then a in missing, so the loop that makes them runs backwards, parent before child.
    while (::stat(existing.c_str(), &st) != 0 && existing.has_relative_path()) {
        missing.push_back(existing);
        existing = existing.parent_path();
    }
    if (missing.empty())
        return;
    try {
        require_trusted_ancestors(fs::canonical(existing));
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot make the prefix " + dir.string() + " there: " + e.what());
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make the prefix " + dir.string() + ": " + it->string() + ": " +
                                     std::strerror(errno));
}

static fs::path runtime_base()
{
    // An XDG directory that cannot be written or entered counts as unset; the fallback carries the
    // user id so that users do not share a name in /tmp.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && ::access(xdg, W_OK | X_OK) == 0)
        return fs::path(xdg) / "win16";
    return fs::path("/tmp") / ("win16-" + std::to_string(getuid()));
}

static std::string short_hash(const std::string& text)
{
    // FNV-1a: stable across runs and builds, unlike std::hash.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Twelve digits use the low 48 bits of the hash, lowest four bits first.
    for (int i = 0; i < 12; ++i, h >>= 4)
        out += digits[h & 15];
    return out;
}

Prefix::Prefix(fs::path root)
{
    root = fs::absolute(root);
    make_prefix_directories(root);
    if (!fs::is_directory(root))
        throw std::runtime_error("cannot make the prefix " + root.string());
    // canonical needs an existing path, hence after the directories are made; from here on,
    // symlinks in the given root no longer matter.
    m_root = fs::canonical(root);
    // The prefix is judged before anything is made in it, and what it holds once it is complete.
    try {
        require_trusted_ancestors(m_root.parent_path());
        open_trusted_directory(AT_FDCWD, m_root, m_root);
        create_defaults();
        OwnedFd drives = open_trusted_directory(AT_FDCWD, dosdevices(), dosdevices());
        require_own_entries(drives.get(), dosdevices());
        // The parsed result is dropped: the call is made so that a SYSTEM.INI that cannot be
        // accepted stops the constructor, not a later reader.
        system();
    } catch (const std::exception& e) {
        throw std::runtime_error("the prefix " + m_root.string() + " is refused: " + e.what());
    }

    m_runtime_dir = runtime_dir_for(m_root);
    join_runtime_dir(m_runtime_dir);
}

fs::path Prefix::runtime_dir_for(const fs::path& root)
{
    // weakly_canonical also takes a root that does not exist yet; if it fails, the path is hashed
    // as given.
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(root, ec);
    return runtime_base() / short_hash((ec ? root : canonical).string());
}

void Prefix::create_defaults() const
{
    // Only this user's programs read the prefix: its files are made private whatever the umask.
    int fd = ::open(system_ini().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes the open fail when the file exists, so a user's own settings are never
    // overwritten.
    if (fd >= 0) {
        size_t size = std::strlen(kDefaultSystemIni);
        bool written = ::write(fd, kDefaultSystemIni, size) == ssize_t(size);
        ::close(fd);
        // A partly written file has to go, or O_EXCL would keep it at the next start and the
        // defaults would never be completed.
        if (!written)
            ::unlink(system_ini().c_str());
    }
    std::error_code ec;
    for (const fs::path& dir : {dosdevices(), m_root / "drive_c"})
        ::mkdir(dir.c_str(), 0700);
    // symlink_status does not follow the link, so a drive link whose target is missing still
    // counts as present and is left alone.
    if (!fs::exists(fs::symlink_status(dosdevices() / "c:")))
        fs::create_directory_symlink("../drive_c", dosdevices() / "c:", ec);
    if (!fs::exists(fs::symlink_status(dosdevices() / "z:")))
        fs::create_directory_symlink("/", dosdevices() / "z:", ec);
}

IniFile Prefix::system() const
{
    // Opened and read anew on each call, so later edits to the file are seen.
    OwnedFd root = open_trusted_directory(AT_FDCWD, m_root, m_root);
    return IniFile::parse(read_trusted_file(root.get(), "SYSTEM.INI", system_ini()).value_or(""));
}

const Prefix& Prefix::current()
{
    // Built once, on the first call; later changes to WIN16_PREFIX have no effect. If the
    // constructor throws, the next call tries again.
    static const Prefix prefix([] {
        if (const char* env = std::getenv("WIN16_PREFIX"); env && *env)
            return fs::path(env);
        return home_directory() / ".win16";
    }());
    return prefix;
}

} // namespace win16
