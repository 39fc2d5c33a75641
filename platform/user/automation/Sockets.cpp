/*
 * Ties a process id to its automation socket file in the prefix's runtime directory, in both
 * directions, and clears away files whose owner has ended. socket_of and socket_pid must keep to
 * the same name pattern. remove_if_stale asks owner_gone first, so a live program keeps its
 * socket.
 */
#include "Sockets.h"

#include "../Automation.h"

#include "win16/core/Prefix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/socket.h>

namespace win16::user {

std::filesystem::path runtime_file(const std::string& name)
{
    return Prefix::current().runtime_dir() / name;
}

namespace automation {

std::filesystem::path socket_of(pid_t pid) { return runtime_file("user-" + std::to_string(pid) + ".sock"); }

pid_t socket_pid(const std::string& name)
{
    // 11 is "user-", one digit and ".sock", so digits below has at least one character and
    // digits[0] is valid.
    if (name.size() < 11 || name.rfind("user-", 0) != 0 || name.substr(name.size() - 5) != ".sock")
        return 0;
    std::string digits = name.substr(5, name.size() - 10);
    // Nine digits cannot overflow a 32-bit pid_t, and refusing a leading zero keeps 0 free to mean
    // no match.
    if (digits.size() > 9 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return pid_t(std::atol(digits.c_str()));
}

bool owner_gone(pid_t pid)
{
    // Signal 0 delivers nothing. EPERM still proves a process exists, so only ESRCH counts as
    // gone.
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name may itself contain ')' or blanks, so the state letter is looked for after
    // the last one.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() &&
           (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

void remove_if_stale(pid_t pid)
{
    if (owner_gone(pid)) {
        std::error_code ec;
        std::filesystem::remove(socket_of(pid), ec);
    }
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    // Equality is refused too, because the terminating NUL needs a byte.
    if (p.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

} // namespace automation

bool program_gone(pid_t pid) { return automation::owner_gone(pid); }

} // namespace win16::user
