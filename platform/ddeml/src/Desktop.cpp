/*
 * Finds the desktop server's socket for the prefix now in force, connects to it, and starts the
 * server when nobody answers. connect_desktop tries the socket first, then launches the program
 * desktop_program finds and polls until a connection succeeds or ten seconds pass. Connections go
 * through try_connect, which hands back a descriptor, owned by the caller, only if the peer runs
 * under the same user. Failure comes back as -1, with a message on stderr when a server still
 * holds the lock but its socket has vanished.
 */
#include "win16/ddeml/Desktop.h"

#include "win16/core/Prefix.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace win16::ddeml {

namespace {

// The prefix as the environment names it now (Prefix::current() keeps the first one it saw; a
// test that moves to a new prefix must reach that prefix's desktop).
fs::path runtime_dir()
{
    if (const char* env = std::getenv("WIN16_PREFIX"); env && *env)
        return Prefix(env).runtime_dir();
    return Prefix::current().runtime_dir();
}

constexpr const char* kProgramName = "win16desk";

bool executable(const fs::path& p)
{
    return !p.empty() && access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}

void start_desktop(const fs::path& exe)
{
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        // Detach: a session of its own, no terminal, no inherited streams, and not our child, so
        // that nothing waits on it and it outlives us.
        setsid();
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // Descriptors inherited from this process must not stay open in the long-lived server, or
        // the peers of its sockets would not see them end.
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status;
    // Reaps the intermediate child, which exits as soon as it has forked, so the wait is short and
    // leaves no zombie; EINTR merely repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A desktop whose server lives (it holds the desktop's lock) but whose socket is gone cannot be
// joined until that server ends: say so, rather than fail without a word.
void report_stranded_desktop(const fs::path& socket_path, const fs::path& lock_path)
{
    struct stat st {};
    // Only a missing socket goes further; one that exists, or cannot be examined for another
    // reason, ends the check quietly.
    if (::lstat(socket_path.c_str(), &st) == 0 || errno != ENOENT)
        return;
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // A shared lock asked for without waiting fails with EWOULDBLOCK when someone holds the
    // exclusive one. If it is granted instead, closing the descriptor gives it up again.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (!held)
        return;
    std::string pid = n > 0 ? std::string(text, std::strcspn(text, "\n")) : std::string();
    std::fprintf(stderr,
                 "win16: the desktop server of this prefix%s is running, but its socket %s is gone: no program "
                 "can join the desktop until that server ends\n",
                 pid.empty() ? "" : (" (pid " + pid + ")").c_str(), socket_path.c_str());
}

} // namespace

fs::path desktop_socket_path() { return runtime_dir() / "desktop.sock"; }
fs::path desktop_lock_path() { return runtime_dir() / "desktop.lock"; }

fs::path desktop_program()
{
    // An explicit setting is final: if it names nothing executable, the result is empty and the
    // places below are not searched.
    if (const char* explicit_path = std::getenv("WIN16_DESKTOP"); explicit_path && *explicit_path)
        return executable(explicit_path) ? fs::path(explicit_path) : fs::path();
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && executable(self.parent_path() / kProgramName))
        return self.parent_path() / kProgramName;
    if (const char* bin = std::getenv("WIN16_BIN_DIR"); bin && executable(fs::path(bin) / kProgramName))
        return fs::path(bin) / kProgramName;
    // Covers a sibling bin directory: a program at /opt/x/lib/app leads to /opt/x/bin/win16desk.
    if (!ec && executable(self.parent_path().parent_path() / "bin" / kProgramName))
        return self.parent_path().parent_path() / "bin" / kProgramName;
    return {};
}

int try_connect(const fs::path& socket_path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string& path = socket_path.native();
    // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes is
    // accepted and one of 108 is refused rather than cut short.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects just long enough to ask the kernel for the peer's pid. Unlike connect_desktop it does
// not start a server, so -1 can simply mean that none is running.
int desktop_server_pid()
{
    int fd = try_connect(desktop_socket_path());
    if (fd < 0)
        return -1;
    ucred cred {};
    socklen_t len = sizeof cred;
    int rc = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    ::close(fd);
    return rc == 0 ? cred.pid : -1;
}

int connect_desktop()
{
    fs::path socket_path;
    try {
        socket_path = desktop_socket_path();
    } catch (const std::exception&) {
        return -1;
    }
    if (int fd = try_connect(socket_path); fd >= 0)
        return fd;
    fs::path exe = desktop_program();
    if (exe.empty())
        return -1;
    start_desktop(exe);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto pause = std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (int fd = try_connect(socket_path); fd >= 0)
            return fd;
        std::this_thread::sleep_for(pause);
        // The pause doubles from 2 ms through 4, 8, 16 and 32 to 64 ms and stays there, so a quick
        // start is noticed early and a slow one costs little polling.
        if (pause < std::chrono::milliseconds(50))
            pause *= 2;
    }
    report_stranded_desktop(socket_path, socket_path.parent_path() / "desktop.lock");
    return -1;
}

} // namespace win16::ddeml
