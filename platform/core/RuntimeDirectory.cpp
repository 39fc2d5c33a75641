#include "win16/core/RuntimeDirectory.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace win16 {

namespace {

constexpr const char* kLockName = "programs.lock";
// Directories on their way out are renamed to this prefix first, so that nobody joins them.
constexpr const char* kGonePrefix = ".gone-";
// A directory from before the programs held its lock is only taken for abandoned once nothing
// in it has changed for this long: a program of that kind may be starting in it right now.
constexpr auto kUnlockedQuietTime = std::chrono::minutes(10);

struct Held {
    int fd = -1;
    pid_t pid = 0; // the process that took the lock (a forked child inherits the descriptor)
};

struct Registry {
    std::mutex mutex;
    std::map<fs::path, Held> held;
    bool swept = false;
};

Registry& registry()
{
    // Never destroyed: it is used by the exit handler.
    static Registry* r = new Registry;
    return *r;
}

bool same_file(int fd, const fs::path& path)
{
    struct stat by_fd {}, by_path {};
    return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
           by_fd.st_ino == by_path.st_ino;
}

bool lock(int fd, int how)
{
    while (::flock(fd, how) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// True when a socket in `dir` still accepts connections from a process other than this one
// (a program that does not take the lock, from an older build, may still serve there).
bool serves_anyone(const fs::path& dir)
{
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_socket(ec))
            continue;
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string& path = it->path().native();
        if (path.size() >= sizeof addr.sun_path)
            continue;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        bool alive = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ucred cred {};
            socklen_t len = sizeof cred;
            alive = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid();
        } else {
            alive = errno != ECONNREFUSED && errno != ENOENT;
        }
        ::close(fd);
        if (alive)
            return true;
    }
    return false;
}

bool changed_lately(const fs::path& dir)
{
    auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    auto recent = [&](const fs::path& p) {
        auto t = fs::last_write_time(p, ec);
        return !ec && now - t < kUnlockedQuietTime;
    };
    if (recent(dir))
        return true;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (recent(it->path()))
            return true;
    }
    return false;
}

// The directory that holds the desktops goes with the last of them. rmdir() removes only an
// empty one; a program making a desktop in it meanwhile makes it again.
void remove_base_if_empty(const fs::path& dir)
{
    fs::path base = dir.parent_path();
    if (!base.empty() && base != dir)
        ::rmdir(base.c_str());
}

// With the exclusive lock on `dir`'s lock file held through `fd`: moves the directory out of
// the way, then removes it.
bool remove_locked(const fs::path& dir, int fd)
{
    if (!same_file(fd, dir / kLockName) || serves_anyone(dir))
        return false;
    static unsigned counter = 0;
    fs::path gone = dir.parent_path() /
                    (std::string(kGonePrefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    if (::rename(dir.c_str(), gone.c_str()) != 0)
        return false;
    std::error_code ec;
    fs::remove_all(gone, ec);
    remove_base_if_empty(dir);
    return true;
}

bool remove_if_abandoned(const fs::path& dir)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    fs::path lock_file = dir / kLockName;
    bool had_lock = ::access(lock_file.c_str(), F_OK) == 0;
    if (!had_lock && changed_lately(dir))
        return false;
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno == ENOENT && ::access(dir.c_str(), F_OK) != 0;
    bool removed = lock(fd, LOCK_EX | LOCK_NB) && remove_locked(dir, fd);
    ::close(fd);
    return removed;
}

void sweep_beside(const fs::path& own)
{
    std::error_code ec;
    for (auto it = fs::directory_iterator(own.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& dir = it->path();
        if (dir == own)
            continue;
        if (dir.filename().string().rfind(kGonePrefix, 0) == 0) {
            // Left half removed by a program that died while removing it: nobody can join it.
            std::error_code ignored;
            fs::remove_all(dir, ignored);
            continue;
        }
        remove_if_abandoned(dir);
    }
}

void leave_all_at_exit()
{
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    for (auto& [dir, held] : r.held) {
        if (held.pid != ::getpid())
            continue;
        // Trading the shared lock for the exclusive one succeeds only for the last one out.
        if (lock(held.fd, LOCK_EX | LOCK_NB))
            remove_locked(dir, held.fd);
        ::close(held.fd);
    }
    r.held.clear();
}

} // namespace

void make_private_directory(const fs::path& dir)
{
    if (dir.empty())
        throw std::runtime_error("cannot make a directory without a name");
    struct stat st {};
    // An empty parent may go at any moment: the last program of another desktop removes it on
    // its way out. Then it is made again.
    fs::path parent = dir.parent_path();
    for (int attempt = 0; ::lstat(dir.c_str(), &st) != 0; ++attempt) {
        if (errno != ENOENT || attempt == 100)
            throw std::runtime_error("cannot make directory " + dir.string() + ": " + std::strerror(errno));
        struct stat parent_st {};
        if (!parent.empty() && parent != dir && ::stat(parent.c_str(), &parent_st) != 0)
            make_private_directory(parent);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST && errno != ENOENT)
            throw std::runtime_error("cannot make directory " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot make directory " + dir.string() + ": something else has its name");
    if (st.st_uid != ::getuid())
        throw std::runtime_error(dir.string() + " belongs to another user");
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + dir.string() + " private");
}

void join_runtime_dir(const fs::path& dir)
{
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    if (auto it = r.held.find(dir); it != r.held.end() && it->second.pid == ::getpid())
        return;
    if (!r.swept) {
        r.swept = true;
        make_private_directory(dir.parent_path());
        sweep_beside(dir);
        std::atexit(leave_all_at_exit);
    }
    // The last program of the desktop may be removing the directory right now: then the lock
    // taken is on a file that is no longer there, and we start over in a new directory.
    for (int attempt = 0; attempt < 100; ++attempt) {
        make_private_directory(dir.parent_path());
        make_private_directory(dir);
        fs::path lock_file = dir / kLockName;
        int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            throw std::runtime_error("cannot open " + lock_file.string() + ": " + std::strerror(errno));
        }
        if (!lock(fd, LOCK_SH)) {
            ::close(fd);
            throw std::runtime_error("cannot lock " + lock_file.string() + ": " + std::strerror(errno));
        }
        if (same_file(fd, lock_file)) {
            r.held[dir] = Held{fd, ::getpid()};
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("cannot join the desktop in " + dir.string());
}

void leave_runtime_dir(const fs::path& dir)
{
    Registry& r = registry();
    {
        std::lock_guard guard(r.mutex);
        if (auto it = r.held.find(dir); it != r.held.end()) {
            if (it->second.pid == ::getpid())
                ::close(it->second.fd);
            r.held.erase(it);
        }
    }
    // Gone already (its last program removed it, or the caller did): its base may be left empty.
    if (remove_if_abandoned(dir))
        remove_base_if_empty(dir);
}

bool remove_runtime_dir_if_abandoned(const fs::path& dir) { return remove_if_abandoned(dir); }

} // namespace win16
