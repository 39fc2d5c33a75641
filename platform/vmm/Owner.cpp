#include "Owner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace win16::vmm {

// Field 22 of /proc/PID/stat: start time in clock ticks since boot. 0 when unreadable.
static uint64_t start_time_of(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text))
        return 0;
    // The command name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int n = 3; fields >> field; ++n) {
        if (n == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

namespace {

// The calling process, looked up once: a forked child finds the cache cleared.
struct CachedOwner {
    CachedOwner() { pthread_atfork(nullptr, nullptr, [] { __atomic_store_n(&cached_pid, 0, __ATOMIC_RELAXED); }); }
    static inline int cached_pid = 0;
    static inline uint64_t cached_start = 0;
};

} // namespace

Owner current_owner()
{
    static CachedOwner registration;
    (void)registration;
    int pid = __atomic_load_n(&CachedOwner::cached_pid, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = static_cast<int>(getpid());
        CachedOwner::cached_start = start_time_of(pid);
        __atomic_store_n(&CachedOwner::cached_pid, pid, __ATOMIC_RELAXED);
    }
    return Owner{pid, CachedOwner::cached_start};
}

int current_pid()
{
    int pid = __atomic_load_n(&CachedOwner::cached_pid, __ATOMIC_RELAXED);
    return pid ? pid : static_cast<int>(getpid());
}

bool owner_alive(const Owner& owner)
{
    if (owner.pid <= 0)
        return false;
    if (::kill(owner.pid, 0) != 0 && errno != EPERM)
        return false;
    // A zombie has ended: what it held is free even before its parent reaps it.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", owner.pid);
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text))
        return false;
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X'))
        return false;
    return start_time_of(owner.pid) == owner.start;
}

bool owner_stopped(const Owner& owner)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", owner.pid);
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text))
        return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'T' || text[close + 2] == 't');
}

} // namespace win16::vmm
