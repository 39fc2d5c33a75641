// win16desk: the desktop server of a prefix. Programs start it on their first DDEML call; it
// leaves shortly after the last of them. Only one runs per prefix: it holds the desktop's lock
// file for as long as it serves.
#include "DesktopServer.h"

#include "win16/core/EventLoop.h"
#include "win16/core/Prefix.h"
#include "win16/ddeml/Desktop.h"
#include "net/Relay.h"
#include "win16/cli/StandardOptions.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

win16::desktop::DesktopServer* s_server = nullptr;

void on_signal(int)
{
    if (s_server)
        s_server->stop();
    win16::EventLoop::current().wake();
}

bool same_file(int fd, const std::filesystem::path& path)
{
    struct stat by_fd {}, by_path {};
    return fstat(fd, &by_fd) == 0 && lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
           by_fd.st_ino == by_path.st_ino;
}

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: win16desk [--grace MS]\n"
                 "       win16desk --relay [--prefix DIR]\n"
                 "The desktop server of the prefix (WIN16_PREFIX): holds the registered DDE service\n"
                 "names and brokers conversations between the programs of the desktop. Programs start\n"
                 "it themselves; it ends MS milliseconds (default 2000) after the last one has gone.\n"
                 "With --relay it carries, on its standard input and output, the conversations that\n"
                 "another machine's desktop opens on this one (ssh runs it there); DIR is the prefix.\n"
                 "--version prints the version of the build.\n");
}

} // namespace

int main(int argc, char** argv)
{
    long grace_ms = 2000;
    bool relay = false;
    std::string relay_prefix;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--relay")) {
            relay = true;
            continue;
        }
        if (!std::strcmp(argv[i], "--prefix") && i + 1 < argc) {
            relay_prefix = argv[++i];
            continue;
        }
        if (!std::strcmp(argv[i], "--version")) {
            win16::cli::print_version("win16desk");
            return 0;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--grace") && i + 1 < argc) {
            grace_ms = std::strtol(argv[++i], nullptr, 10);
            continue;
        }
        usage(stderr);
        return 2;
    }
    if (relay) {
        signal(SIGPIPE, SIG_IGN);
        return win16::net::run_relay(relay_prefix, 0, 1);
    }
    if (!relay_prefix.empty()) {
        usage(stderr);
        return 2;
    }

    std::filesystem::path socket_path, lock_path;
    try {
        socket_path = win16::ddeml::desktop_socket_path();
        lock_path = win16::ddeml::desktop_lock_path();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "win16desk: %s\n", e.what());
        return 1;
    }

    // Another server may hold the lock: either it serves (then we are not needed) or it is on its
    // way out (then we take over once it has gone). A lock taken on a file that is no longer the
    // one at its path (the runtime directory was removed and made anew meanwhile) is worth nothing.
    int lock = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (lock < 0)
            lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0) {
            std::fprintf(stderr, "win16desk: %s: %s\n", lock_path.c_str(), std::strerror(errno));
            return 1;
        }
        if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
            if (same_file(lock, lock_path))
                break;
            close(lock);
            lock = -1;
            continue;
        }
        if (int fd = win16::ddeml::try_connect(socket_path); fd >= 0) {
            close(fd);
            return 0;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "win16desk: the desktop is locked by another server\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Who holds the desktop, for a program that finds it and not its socket.
    std::string pid_line = std::to_string(getpid()) + "\n";
    if (ftruncate(lock, 0) == 0) {
        [[maybe_unused]] ssize_t written = pwrite(lock, pid_line.data(), pid_line.size(), 0);
    }
    // The socket is removed through the directory it was made in, and only while it is the one
    // bound here: by then that directory may have been removed, and another server may serve at
    // the same path in a new one.
    int runtime_dir = open(socket_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (runtime_dir < 0) {
        std::fprintf(stderr, "win16desk: %s: %s\n", socket_path.parent_path().c_str(), std::strerror(errno));
        return 1;
    }
    const std::string socket_file = socket_path.filename().string();
    const char* socket_name = socket_file.c_str();

    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (socket_path.native().size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "win16desk: socket path too long: %s\n", socket_path.c_str());
        return 1;
    }
    std::strcpy(addr.sun_path, socket_path.c_str());
    unlinkat(runtime_dir, socket_name, 0);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mode_t old_mask = umask(077);
    bool bound = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old_mask);
    struct stat bound_st {};
    if (!bound || listen(listener, 256) != 0 || fstatat(runtime_dir, socket_name, &bound_st, AT_SYMLINK_NOFOLLOW) != 0) {
        std::fprintf(stderr, "win16desk: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return 1;
    }

    // Every program of the desktop holds a connection: take all the descriptors we may.
    if (rlimit files {}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    {
        win16::desktop::DesktopServer server(listener);
        s_server = &server;
        server.run(std::chrono::milliseconds(grace_ms));
        s_server = nullptr;
        // Nobody may find the socket once we stop answering; the next server binds a new one.
        if (struct stat now {}; fstatat(runtime_dir, socket_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                now.st_dev == bound_st.st_dev && now.st_ino == bound_st.st_ino)
            unlinkat(runtime_dir, socket_name, 0);
    }
    close(runtime_dir);
    close(lock);
    return 0;
}
