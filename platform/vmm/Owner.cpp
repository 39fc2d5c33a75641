#include "Owner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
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

Owner current_owner()
{
    static thread_local Owner cached;
    int pid = static_cast<int>(getpid());
    if (cached.pid != pid) {
        cached.pid = pid;
        cached.start = start_time_of(pid);
    }
    return cached;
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

} // namespace win16::vmm
