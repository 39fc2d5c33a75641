// The client side of automation: finding the desktop's other programs and asking them.
#include "Sockets.h"

#include "../Automation.h"
#include "../Handles.h"

#include "win16/core/Prefix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace win16::user {

using automation::fill_address;
using automation::owner_gone;
using automation::remove_if_stale;
using automation::socket_of;
using automation::socket_pid;

// Lists the runtime directory and turns each file name into a pid. The error-code form of the
// iterator gives an empty list for an unreadable directory, but advancing it can still throw, so
// callers need to be ready for exceptions.
std::vector<pid_t> automation_peers()
{
    std::vector<pid_t> out;
    std::error_code ec;
    auto dir = Prefix::current().runtime_dir();
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        pid_t pid = socket_pid(entry.path().filename().string());
        // Our own pid is left out because a request to ourselves would block here while the answer
        // waits on our own event loop.
        if (pid <= 0 || pid == ::getpid())
            continue;
        if (owner_gone(pid)) {
            std::filesystem::remove(entry.path(), ec); // left behind by a program that was killed
            continue;
        }
        out.push_back(pid);
    }
    // Directory order is arbitrary; sorting makes remote_find_window ask the lowest pid first on
    // every run.
    std::sort(out.begin(), out.end());
    return out;
}

// One connection carries one request: tab-separated escaped fields and a newline go out, and the
// answer is read until the other end closes. No value means no answer came; a Reply with ok false
// means the program answered but refused.
std::optional<Reply> automation_request(pid_t pid, const std::vector<std::string>& fields, int timeout_ms)
{
    sockaddr_un addr;
    if (!fill_address(addr, socket_of(pid)))
        return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // 1500 ms becomes 1 s and 500000 µs. The limit holds for each single send or recv, not for the
    // whole exchange, and zero would mean waiting forever.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        // Refused: nobody listens there (any more, or not yet: a program starting up binds
        // before it listens, so the socket goes only when its program is gone too).
        if (e == ECONNREFUSED)
            remove_if_stale(pid);
        return std::nullopt;
    }
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "\t" : "") + escape_field(fields[i]);
    line += "\n";
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end this
    // program.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    if (answer.empty())
        return std::nullopt;
    Reply r;
    size_t nl = answer.find('\n');
    std::string head = answer.substr(0, nl);
    r.ok = head == "OK";
    // "ERR no such window" gives the error "no such window"; a first line of another shape is kept
    // whole as the error.
    if (!r.ok)
        r.error = head.rfind("ERR ", 0) == 0 ? head.substr(4) : head;
    size_t start = nl == std::string::npos ? answer.size() : nl + 1;
    while (start < answer.size()) {
        size_t e = answer.find('\n', start);
        if (e == std::string::npos)
            e = answer.size();
        // Blank lines are dropped, so an answer of just "OK" leaves lines empty.
        if (e > start)
            r.lines.push_back(answer.substr(start, e - start));
        start = e + 1;
    }
    return r;
}

std::optional<pid_t> window_owner(HWND hwnd)
{
    try {
        return HandleSpace::owner(runtime_file("user-handles"), hwnd);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// TRUE means the owner accepted the request; it shows the window later, from its own queue.
BOOL remote_show_window(HWND hwnd, int cmd)
{
    auto pid = window_owner(hwnd);
    if (!pid || *pid == ::getpid())
        return FALSE;
    auto r = automation_request(*pid, {"show", std::to_string(hwnd), std::to_string(cmd)});
    return r && r->ok ? TRUE : FALSE;
}

HWND remote_find_window(const std::string* class_name, const std::optional<std::string>& title)
{
    // Encodes a pattern for "find": null becomes "-" (any), an empty string becomes "=", and
    // "-tool" becomes "=-tool" so that it isn't taken for the wildcard.
    auto arg = [](const std::string* v) { return v ? (!v->empty() && (*v)[0] == '-' ? "=" + *v : (v->empty() ? std::string("=") : *v)) : std::string("-"); };
    std::string cls = arg(class_name);
    std::string ttl = title ? arg(&*title) : "-";
    std::vector<pid_t> peers;
    try {
        peers = automation_peers();
    } catch (const std::exception&) {
        return 0;
    }
    for (pid_t pid : peers) {
        // A silent peer costs at most this wait per socket call before the next one is asked.
        auto r = automation_request(pid, {"find", cls, ttl}, 1500);
        if (r && r->ok && !r->lines.empty())
            if (auto h = json_member(r->lines[0], "hwnd"))
                return HWND(std::atoi(h->c_str()));
    }
    return 0;
}

} // namespace win16::user
