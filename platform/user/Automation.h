// The automation socket every program serves in its desktop's runtime directory, and the client
// side of it that FindWindow, ShowWindow and win16ctl use to reach the other programs.
//
// Protocol: one request per connection, a line of fields separated by tabs (a field escapes
// '%', tab and newline as %25, %09 and %0A). The answer is "OK" or "ERR <text>" on the first
// line, then the payload: JSON, one object per line. Only the desktop's own user can connect.
#pragma once

#include "win16/types.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace win16::user {

// A file of the desktop's runtime directory.
std::filesystem::path runtime_file(const std::string& name);

class Automation final {
public:
    Automation();
    ~Automation();
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;

    // At the program's exit: the socket goes, without touching the event loop (which may be gone).
    void close_at_exit();
    // From a handler of a fatal signal (async-signal-safe): the socket file goes.
    static void unlink_at_signal();

    // Answers one request (fields already split and unescaped).
    static std::string handle(const std::vector<std::string>& fields);

private:
    void accept_ready();
    void read_ready(int fd);
    std::filesystem::path m_path;
    int m_fd = -1;
    uint64_t m_notifier = 0;
    struct Connection;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

struct Reply {
    bool ok = false;
    std::string error;
    std::vector<std::string> lines;
};

// The programs of the desktop that serve automation (this one left out), by pid.
std::vector<pid_t> automation_peers();
// Sends one request to program `pid`; nullopt when it cannot be reached.
std::optional<Reply> automation_request(pid_t pid, const std::vector<std::string>& fields,
                                        int timeout_ms = 3000);
// True when program `pid` has ended (gone, or not yet reaped by its parent).
bool program_gone(pid_t pid);
// The program that holds a window handle, if any.
std::optional<pid_t> window_owner(HWND hwnd);

// A window handle as people and scripts write it: hexadecimal after "0x" ("0xCF01") or
// decimal ("53025"); nothing else, and never 0.
std::optional<HWND> parse_window_handle(const std::string& text);
// ... and as win16ctl shows it: "0xCF01".
std::string window_handle_text(HWND hwnd);

BOOL remote_show_window(HWND hwnd, int cmd);
HWND remote_find_window(const std::string* class_name, const std::optional<std::string>& title);

std::string json_string(const std::string& ansi_text); // quoted, escaped, converted to UTF-8
std::string escape_field(const std::string& field);
std::string unescape_field(const std::string& field);
// The value of a top-level string or number member of a flat JSON object line, if present.
std::optional<std::string> json_member(const std::string& line, const std::string& name);

} // namespace win16::user
