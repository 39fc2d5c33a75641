/*
 * Lets other processes of the same user inspect and drive this program's windows through a Unix
 * socket in the runtime directory, and holds the client side of the same protocol. A request is
 * one line of tab-separated, escaped fields; the answer is "OK" or "ERR text", followed by any
 * payload, and ends when the connection closes. The event loop leads from accept_ready() to
 * read_ready() to handle(), which answers queries at once but mostly queues actions with
 * post_closure(), so "OK" then means accepted, not finished. automation_request() is the
 * counterpart that sends a request, and the remote functions at the end build on it.
 */
#include "Automation.h"

#include "Backend.h"
#include "Handles.h"
#include "Menu.h"
#include "Window.h"

#include "win16/core/EventLoop.h"
#include "win16/core/Prefix.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace win16::user {

std::filesystem::path runtime_file(const std::string& name)
{
    return Prefix::current().runtime_dir() / name;
}

namespace {

std::filesystem::path socket_of(pid_t pid) { return runtime_file("user-" + std::to_string(pid) + ".sock"); }

// The pid of a socket named as ours are ("user-<pid>.sock"), or 0 for any other name.
pid_t socket_pid(const std::string& name)
{
    // Eleven is the shortest possible length: five characters of "user-", one digit and five of
    // ".sock".
    if (name.size() < 11 || name.rfind("user-", 0) != 0 || name.substr(name.size() - 5) != ".sock")
        return 0;
    // For "user-42.sock", 12 characters long, this takes 2 characters from position 5: "42".
    std::string digits = name.substr(5, name.size() - 10);
    // Nine digits fit an int without overflow, and refusing a leading zero leaves one spelling for
    // each pid, the one socket_of() writes.
    if (digits.size() > 9 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return pid_t(std::atol(digits.c_str()));
}

// True when process `pid` is no more: gone, or ended and not yet reaped by its parent.
bool owner_gone(pid_t pid)
{
    // Signal 0 only tests for existence. A failure other than ESRCH, such as EPERM, means that the
    // process is there.
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The program name stands in parentheses and may itself contain ")", so the last one counts.
    // The state letter follows after one space: in "42 (a) b) Z 1" it is the Z.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() &&
           (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

// A socket left behind by a program that was killed (its exit handlers never ran) goes, once
// it is plain that nobody will serve it again.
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
    // A path exactly as long as the array is refused too, since the terminating zero needs a
    // place.
    if (p.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Splits at the tabs first and unescapes each field afterwards, so a tab sent as %09 stays inside
// its field. Neighbouring tabs give empty fields, and an empty line gives one empty field, which
// handle() refuses.
std::vector<std::string> split_fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(unescape_field(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return out;
}

const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::Dialog:
        return "dialog";
    case Kind::MessageBox:
        return "msgbox";
    case Kind::Control:
        return "control";
    default:
        return "window";
    }
}

std::string bool_json(bool b) { return b ? "true" : "false"; }

std::string menu_json(const std::vector<win16::res::MenuItem>& items)
{
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out += ",";
        first = false;
        out += "{";
        if (item.separator) {
            out += "\"separator\":true}";
            continue;
        }
        out += "\"text\":" + json_string(item.text);
        // A popup without entries is still written as one, with an empty list, when the item is
        // marked as a popup. Only other items carry an id.
        if (item.is_popup || !item.popup.empty())
            out += ",\"popup\":" + menu_json(item.popup);
        else
            out += ",\"id\":" + std::to_string(item.id);
        if (item.grayed)
            out += ",\"grayed\":true";
        if (item.checked)
            out += ",\"checked\":true";
        out += "}";
    }
    return out + "]";
}

std::string buttons_json(const MessageBoxState& box)
{
    std::string out = "[";
    for (size_t i = 0; i < box.buttons.size(); ++i) {
        if (i)
            out += ",";
        out += json_string(button_label(box.buttons[i]));
    }
    return out + "]";
}

// Returns an object that is still open: the caller adds the closing brace, as "list" does, or more
// members first, as dump_json() does.
std::string top_json(Window& w)
{
    auto& s = State::get();
    std::string out = "{\"hwnd\":" + std::to_string(w.hwnd) + ",\"pid\":" + std::to_string(::getpid()) +
                      ",\"kind\":\"" + kind_name(w.kind) + "\",\"class\":" + json_string(w.class_name) +
                      ",\"title\":" + json_string(w.text);
    if (!w.status.empty())
        out += ",\"status\":" + json_string(w.status);
    if (w.box) {
        out += ",\"text\":" + json_string(w.box->text) + ",\"icon\":\"" + icon_name(w.box->style) +
               "\",\"buttons\":" + buttons_json(*w.box) + ",\"box_style\":" + std::to_string(w.box->style);
    }
    if (Backend* b = s.chosen_backend())
        out += std::string(",\"ui\":\"") + b->name() + "\"";
    out += ",\"visible\":" + bool_json(w.visible()) + ",\"enabled\":" + bool_json(w.enabled()) +
           ",\"active\":" + bool_json(s.active() == w.hwnd);
    if (w.owner)
        out += ",\"owner\":" + std::to_string(w.owner);
    return out;
}

std::string control_json(Window& c)
{
    auto& s = State::get();
    std::string out = "{\"hwnd\":" + std::to_string(c.hwnd) + ",\"id\":" + std::to_string(c.id) +
                      ",\"class\":" + json_string(c.class_name) + ",\"text\":" + json_string(c.text) +
                      ",\"style\":" + std::to_string(c.style) + ",\"enabled\":" + bool_json(c.enabled()) +
                      ",\"visible\":" + bool_json(c.visible()) + ",\"focus\":" + bool_json(s.focus() == c.hwnd);
    if (equal_nocase(c.class_name, "BUTTON")) {
        out += ",\"checked\":" + bool_json(c.ctl.checked != 0);
        // The low four bits of a button's style hold its type; the rest are flags and must be
        // masked off before comparing.
        if ((c.style & 0x0F) == BS_DEFPUSHBUTTON)
            out += ",\"default\":true";
    } else {
        out += ",\"checked\":false";
    }
    if (equal_nocase(c.class_name, "LISTBOX")) {
        out += ",\"items\":[";
        for (size_t i = 0; i < c.ctl.items.size(); ++i)
            out += (i ? "," : "") + json_string(c.ctl.items[i].text);
        out += "],\"selection\":" + std::to_string(c.ctl.cursel) + ",\"top\":" + std::to_string(c.ctl.top);
    }
    // The selection may have been made backwards, with its start behind its end, so the smaller
    // position is written first. Only multi-line fields report a first line.
    if (equal_nocase(c.class_name, "EDIT"))
        out += ",\"limit\":" + std::to_string(c.ctl.limit) + ",\"selection\":[" +
               std::to_string(std::min(c.ctl.sel_start, c.ctl.sel_end)) + "," +
               std::to_string(std::max(c.ctl.sel_start, c.ctl.sel_end)) + "]" +
               ((c.style & ES_MULTILINE) ? ",\"first_line\":" + std::to_string(c.ctl.scroll_y) : std::string());
    RECT r = c.rect;
    out += ",\"rect\":[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
           std::to_string(r.right) + "," + std::to_string(r.bottom) + "]";
    if (!c.children.empty()) {
        out += ",\"children\":[";
        bool first = true;
        // Handles that no longer name a window are skipped, so the comma depends on what has been
        // written and not on the index.
        for (HWND h : c.children)
            if (Window* cc = s.window(h)) {
                out += (first ? "" : ",") + control_json(*cc);
                first = false;
            }
        out += "]";
    }
    return out + "}";
}

// Extends the open object of top_json() with the details of one window and its tree of controls,
// and closes it.
std::string dump_json(Window& w)
{
    auto& s = State::get();
    std::string out = top_json(w);
    out += ",\"style\":" + std::to_string(w.style) + ",\"focus\":" + bool_json(s.focus() == w.hwnd);
    // What a picture of the window needs to find its controls: the dialog base units that
    // laid them out and where the client area, which their rectangles count from, begins.
    Metrics m = metrics();
    POINT origin = client_origin(w);
    out += ",\"base_units\":[" + std::to_string(m.char_width) + "," + std::to_string(m.char_height) +
           "],\"client_origin\":[" + std::to_string(origin.x) + "," + std::to_string(origin.y) + "]";
    if (w.menu)
        if (MenuObject* m = menu_object(w.menu))
            out += ",\"menu\":" + menu_json(m->menu.items);
    out += ",\"children\":[";
    bool first = true;
    for (HWND h : w.children)
        if (Window* c = s.window(h)) {
            out += (first ? "" : ",") + control_json(*c);
            first = false;
        }
    return out + "]}";
}

std::optional<HWND> parse_hwnd(const std::string& text) { return parse_window_handle(text); }

// The control of `top` with id `id` (searched through nested children), or with that label.
Window* find_control(Window& top, const std::string& id_or_label)
{
    auto& s = State::get();
    char* end = nullptr;
    // Base 0 takes the prefixes of C, so "100" and "0x64" name the same control, while "010" means
    // 8.
    long id = std::strtol(id_or_label.c_str(), &end, 0);
    bool numeric = !id_or_label.empty() && !*end;
    std::vector<HWND> todo = top.children;
    Window* by_label = nullptr;
    while (!todo.empty()) {
        HWND h = todo.front();
        todo.erase(todo.begin());
        Window* c = s.window(h);
        if (!c)
            continue;
        if (numeric && c->id == int(id))
            return c;
        // Labels are compared without case and without the mnemonic mark, and the first match is
        // kept.
        if (!numeric && !by_label && equal_nocase(strip_mnemonic(c->text), id_or_label))
            by_label = c;
        todo.insert(todo.end(), c->children.begin(), c->children.end());
    }
    return by_label;
}

struct KeyStroke {
    WORD vk = 0;
    int ch = 0;
    bool ctrl = false, shift = false, alt = false;
};

// Turns a text such as "ctrl+shift+f4" into a key. Modifiers are taken off the front one by one;
// what remains is looked up as a named key, then a function key, then a single character. An
// unknown modifier or key gives nullopt, which the "key" request takes as a sign to type the text
// as it stands.
std::optional<KeyStroke> parse_key(const std::string& spec)
{
    KeyStroke k;
    std::string rest = spec;
    for (;;) {
        auto plus = rest.find('+');
        // A plus sign at the start or end is not a separator, so "+" is itself a key. "shift++"
        // splits at the first plus and leaves "+" as the key.
        if (plus == std::string::npos || plus == 0 || plus + 1 == rest.size())
            break;
        std::string mod = rest.substr(0, plus);
        std::transform(mod.begin(), mod.end(), mod.begin(), ::tolower);
        if (mod == "ctrl" || mod == "control")
            k.ctrl = true;
        else if (mod == "shift")
            k.shift = true;
        else if (mod == "alt")
            k.alt = true;
        else
            return std::nullopt;
        rest = rest.substr(plus + 1);
    }
    std::string name = rest;
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    struct Named {
        const char* name;
        WORD vk;
        int ch;
    } const named[] = {
        {"tab", VK_TAB, '\t'}, {"enter", VK_RETURN, '\r'}, {"return", VK_RETURN, '\r'},
        {"esc", VK_ESCAPE, 27}, {"escape", VK_ESCAPE, 27}, {"space", VK_SPACE, ' '},
        {"backspace", VK_BACK, 8}, {"back", VK_BACK, 8}, {"delete", VK_DELETE, 0}, {"del", VK_DELETE, 0},
        {"insert", VK_INSERT, 0}, {"home", VK_HOME, 0}, {"end", VK_END, 0}, {"pgup", VK_PRIOR, 0},
        {"pageup", VK_PRIOR, 0}, {"pgdn", VK_NEXT, 0}, {"pagedown", VK_NEXT, 0}, {"up", VK_UP, 0},
        {"down", VK_DOWN, 0}, {"left", VK_LEFT, 0}, {"right", VK_RIGHT, 0},
    };
    for (const auto& n : named)
        if (name == n.name) {
            k.vk = n.vk;
            k.ch = n.ch;
            return k;
        }
    if (name.size() >= 2 && name[0] == 'f' && std::isdigit(static_cast<unsigned char>(name[1]))) {
        int n = std::atoi(name.c_str() + 1);
        // Comparing with the number written back refuses spellings that atoi lets through, such as
        // "f01" or "f1x".
        if (n >= 1 && n <= 12 && name == "f" + std::to_string(n)) {
            k.vk = WORD(VK_F1 + n - 1);
            return k;
        }
    }
    if (rest.size() == 1) {
        unsigned char c = static_cast<unsigned char>(rest[0]);
        if (std::isalnum(c)) {
            k.vk = WORD(std::toupper(c));
            // Ctrl with a letter gives the control character, counted from 1 for A: ctrl+c has 'C'
            // - 'A' + 1 = 3.
            if (k.ctrl && std::isalpha(c))
                k.ch = std::toupper(c) - 'A' + 1;
            else
                k.ch = k.shift ? std::toupper(c) : c;
            return k;
        }
        // Punctuation has no virtual key here and travels by its character alone, so it cannot be
        // combined with Ctrl or Alt.
        if (!k.ctrl && !k.alt && std::isprint(c)) {
            k.ch = c;
            return k;
        }
    }
    return std::nullopt;
}

// Queues the key on the focus inside `top` when the queue reaches it, so that it passes through
// the program's own loop, its hooks, IsDialogMessage and TranslateAccelerator as typed keys do.
void queue_key(HWND top, KeyStroke k)
{
    post_closure(top, [top, k] {
        auto& s = State::get();
        // The window may have gone between the request and the moment this runs.
        if (!s.window(top))
            return;
        HWND target = s.focus();
        // The focus is in another window or nowhere: activate the requested window first, then use
        // the focus that this gives, or the window itself when there is none.
        if (!target || s.top_level(target) != top) {
            s.set_active(top);
            target = s.focus() ? s.focus() : top;
        }
        UINT down = k.alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
        UINT up = k.alt ? WM_SYSKEYUP : WM_KEYUP;
        LPARAM lp = key_lparam(k.ch, k.ctrl, k.shift, k.alt);
        MSG m{};
        m.hwnd = target;
        m.message = up;
        m.wParam = k.vk;
        // In a key-up message bit 31 marks the release and bit 30 says that the key was down
        // before.
        m.lParam = lp | (LPARAM(1) << 31) | (LPARAM(1) << 30);
        // Both messages go to the front of the queue, so the release is pushed first and the press
        // second; the press then comes out before its release, and both before what was already
        // waiting.
        s.m_queue.push_front(m);
        m.message = down;
        m.lParam = lp;
        s.m_queue.push_front(m);
    });
}

std::string reply_ok(const std::string& payload = {})
{
    return payload.empty() ? "OK\n" : "OK\n" + payload + "\n";
}

std::string reply_err(const std::string& text) { return "ERR " + text + "\n"; }

std::string hex(HWND h) { return window_handle_text(h); }

} // namespace

// Tabs separate fields and newlines end a request, so neither may appear inside a field. The
// percent sign must be escaped as well, or a literal "%09" would come back as a tab: "5%" travels
// as "5%25".
std::string escape_field(const std::string& field)
{
    std::string out;
    for (char c : field) {
        if (c == '%')
            out += "%25";
        else if (c == '\t')
            out += "%09";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

std::string unescape_field(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A percent sign without two hexadecimal digits behind it is kept as it stands, so "50%"
        // and "%zz" pass unchanged.
        if (field[i] == '%' && i + 2 < field.size()) {
            std::string h = field.substr(i + 1, 2);
            if (h.size() == 2 && std::isxdigit(static_cast<unsigned char>(h[0])) &&
                std::isxdigit(static_cast<unsigned char>(h[1]))) {
                out += char(std::strtol(h.c_str(), nullptr, 16));
                i += 2;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::string json_string(const std::string& ansi)
{
    std::string text = ansi_to_utf8(ansi);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// Scans the line without building a tree. A string value comes back with its quotes removed, a
// number or boolean as its plain text: "hwnd" in {"hwnd":12,"id":3} gives "12". There must be no
// space between the key and its colon, or between the colon and the value, which is how the
// functions here write them.
std::optional<std::string> json_member(const std::string& line, const std::string& name)
{
    // Only members of the outermost object count: track the nesting depth.
    std::string key = "\"" + name + "\":";
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_string) {
            // Skips the escaped character, so that an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            continue;
        }
        if (c == '}' || c == ']') {
            --depth;
            continue;
        }
        if (c != '"')
            continue;
        // The key includes the colon, so a string value that happens to equal the name does not
        // match.
        if (depth == 1 && line.compare(i, key.size(), key) == 0) {
            size_t v = i + key.size();
            if (v < line.size() && line[v] == '"') {
                std::string out;
                for (size_t j = v + 1; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] == '\\' && j + 1 < line.size()) {
                        ++j;
                        char e = line[j];
                        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    } else {
                        out += line[j];
                    }
                }
                return out;
            }
            size_t end = line.find_first_of(",}", v);
            return line.substr(v, end == std::string::npos ? std::string::npos : end - v);
        }
        in_string = true;
    }
    return std::nullopt;
}

namespace {
// The socket's path where a signal handler can reach it without allocating.
char g_socket_path[sizeof(sockaddr_un::sun_path)] = {};
}

// Does nothing while the path is empty, that is before the socket is listening and after it has
// been closed. Calls only unlink, which a signal handler may use.
void Automation::unlink_at_signal()
{
    if (g_socket_path[0])
        ::unlink(g_socket_path);
}

// One client whose request is still arriving; the buffer collects its pieces until a newline
// comes.
struct Automation::Connection {
    int fd = -1;
    uint64_t notifier = 0;
    std::string buffer;
};

Automation::Automation()
    : m_path(socket_of(::getpid()))
{
    sockaddr_un addr;
    if (!fill_address(addr, m_path))
        throw std::runtime_error("socket path too long: " + m_path.string());
    // Non-blocking, because accept_ready() calls accept until nothing is waiting and must then
    // return to the event loop.
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    ::unlink(m_path.c_str());
    // Only this user may reach the socket, whatever the umask the program was started with.
    mode_t old_mask = ::umask(077);
    bool bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(m_fd, 16) != 0) {
        // close may change errno, so the reason is saved before cleaning up.
        int e = errno;
        ::close(m_fd);
        m_fd = -1;
        throw std::runtime_error(m_path.string() + ": " + std::strerror(e));
    }
    m_notifier = EventLoop::current().add_notifier(m_fd, POLLIN, [this](short) { accept_ready(); });
    // Published only now that the socket exists and listens. fill_address() has zeroed the address
    // and left room for the terminator, so the copy is a complete string.
    std::memcpy(g_socket_path, addr.sun_path, sizeof g_socket_path);
}

Automation::~Automation()
{
    if (m_fd < 0)
        return; // closed at exit
    // Each notifier goes before its descriptor is closed, so the event loop never watches a number
    // that is closed or already reused.
    for (auto& c : m_connections) {
        EventLoop::current().remove_notifier(c->notifier);
        ::close(c->fd);
    }
    if (m_fd >= 0) {
        EventLoop::current().remove_notifier(m_notifier);
        g_socket_path[0] = '\0';
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

// Removes the socket without touching the event loop or the open connections. Setting m_fd to -1
// makes a second call harmless and lets the destructor return at once.
void Automation::close_at_exit()
{
    if (m_fd < 0)
        return;
    g_socket_path[0] = '\0';
    ::close(m_fd);
    ::unlink(m_path.c_str());
    m_fd = -1;
}

void Automation::accept_ready()
{
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel reports who is at the other end. A peer of another user, or one whose
        // identity cannot be read, is dropped before any of its data is read.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // The callback holds the descriptor and not a pointer; read_ready() looks the connection
        // up again and ignores one that is gone.
        c->notifier = EventLoop::current().add_notifier(fd, POLLIN, [this, fd](short) { read_ready(fd); });
        m_connections.push_back(std::move(c));
    }
}

void Automation::read_ready(int fd)
{
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [fd](auto& c) { return c->fd == fd; });
    if (it == m_connections.end())
        return;
    Connection& c = **it;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file and real errors finish the connection. EAGAIN and EINTR only mean that there is
    // nothing to read yet.
    bool done = n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR));
    if (n > 0)
        c.buffer.append(buf, size_t(n));
    size_t nl = c.buffer.find('\n');
    if (nl == std::string::npos && !done) {
        if (c.buffer.size() > (1 << 20))
            done = true; // nobody sends a request this long
        else
            return;
    }
    // Done with this connection either way: detach it before running the request, which may
    // pump (and so come back here) while it runs.
    std::string line = nl == std::string::npos ? std::string() : c.buffer.substr(0, nl);
    EventLoop::current().remove_notifier(c.notifier);
    // Takes ownership out of the list before erasing the entry, so the Connection lives on until
    // this function returns. The iterator must not be used after the erase.
    auto owned = std::move(*it);
    m_connections.erase(it);
    // A connection that ended or grew too long without a newline is closed with no answer. Only
    // the first line counts; whatever follows it is dropped.
    if (nl != std::string::npos) {
        std::string answer = handle(split_fields(line));
        // The answer is written in blocking mode so that a long one, such as a picture, goes out
        // whole. Each send waits at most two seconds, so a client that stops reading cannot hold
        // the program for good.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t off = 0;
        while (off < answer.size()) {
            // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a
            // SIGPIPE that would end the program.
            ssize_t w = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            off += size_t(w);
        }
    }
    ::close(fd);
}

namespace {

// Packs three bytes into 24 bits and writes them as four digits of six bits each, with "=" for
// missing bytes. The single byte 0x4D becomes 0x4D0000, whose first two groups are 19 and 16, so
// the result is "TQ==".
std::string base64(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = unsigned(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= unsigned(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

} // namespace

// Runs one request and returns the full reply text. Requests that need no window come first; all
// later ones take a handle in the second field, resolved once for all of them. Queued closures
// hold handles and copies, never Window pointers or references to the fields, since both may be
// gone when they run.
std::string Automation::handle(const std::vector<std::string>& f)
{
    auto& s = State::get();
    if (f.empty() || f[0].empty())
        return reply_err("empty request");
    const std::string& verb = f[0];

    if (verb == "list") {
        std::string out;
        for (HWND h : s.top_levels()) {
            Window* w = s.window(h);
            if (!w || (w->box && w->box->peer_pid))
                continue; // a box shown for another program is listed by that program
            if (!out.empty())
                out += "\n";
            out += top_json(*w) + "}";
        }
        return reply_ok(out);
    }
    if (verb == "find") {
        // find CLASS TITLE, "-" for either meaning any; "=" in front of a literal "-".
        auto arg = [&](size_t i) -> std::optional<std::string> {
            if (f.size() <= i || f[i] == "-")
                return std::nullopt;
            return f[i][0] == '=' ? f[i].substr(1) : f[i];
        };
        auto cls = arg(1), title = arg(2);
        for (HWND h : s.top_levels()) {
            Window* w = s.window(h);
            // Only ordinary windows are found; dialogs and message boxes are passed over even when
            // class and title match.
            if (w && w->kind == Kind::Window && (!cls || equal_nocase(w->class_name, *cls)) &&
                (!title || equal_nocase(w->text, *title)))
                return reply_ok("{\"hwnd\":" + std::to_string(h) + "}");
        }
        return reply_err("no such window");
    }

    if (verb == "peer-box-open" || verb == "peer-box-close") {
        if (f.size() < 3)
            return reply_err(verb + ": too few fields");
        int pid = std::atoi(f[1].c_str());
        HWND peer = HWND(std::atoi(f[2].c_str()));
        Backend* b = s.chosen_backend();
        if (!b || (std::string(b->name()) != "tty" && !b->shows_peer_boxes()))
            return reply_ok(); // only a program on a terminal or a display shows other programs' boxes
        if (verb == "peer-box-close") {
            post_closure(0, [pid, peer] { unmirror_peer_box(pid, peer); });
            return reply_ok();
        }
        // Opening needs caption, text and style as well; closing is satisfied with the pid and the
        // handle.
        if (f.size() < 6)
            return reply_err(verb + ": too few fields");
        std::string caption = f[3], text = f[4];
        UINT style = UINT(std::atoi(f[5].c_str()));
        post_closure(0, [pid, peer, caption, text, style] { mirror_peer_box(pid, peer, caption, text, style); });
        return reply_ok("{\"shown\":true}"); // the asker learns that someone will see its box
    }

    if (f.size() < 2)
        return reply_err(verb + ": no window given");
    auto hwnd = parse_hwnd(f[1]);
    if (!hwnd)
        return reply_err("not a window handle: " + f[1]);
    Window* w = s.window(*hwnd);
    if (!w)
        return reply_err("no window " + hex(*hwnd));
    // The handle may name a control. Menu, keys and the check for a modal dialog concern the
    // top-level window around it.
    HWND top = s.top_level(*hwnd);
    Window* topw = s.window(top);

    if (verb == "dump")
        return reply_ok(w->is_child() ? control_json(*w) : dump_json(*w));

    if (verb == "screenshot") {
        // The picture travels back as base64 on one line; the client writes the file.
        std::vector<unsigned char> png;
        Backend* b = s.chosen_backend();
        std::string error = b ? b->screenshot(top, &png) : "the program shows no windows yet";
        if (!error.empty())
            return reply_err(error);
        return reply_ok(base64(png));
    }

    if (verb == "show") {
        int cmd = f.size() > 2 ? std::atoi(f[2].c_str()) : SW_SHOW;
        HWND target = *hwnd;
        post_closure(target, [target, cmd] { ShowWindow(target, cmd); });
        return reply_ok();
    }

    if (verb == "command") {
        if (f.size() < 3)
            return reply_err("command: no command id given");
        char* end = nullptr;
        long id = std::strtol(f[2].c_str(), &end, 0);
        // The id must fit the 16 bits of a WORD; anything behind the number refuses the request.
        if (*end || id < 0 || id > 0xFFFF)
            return reply_err("not a command id: " + f[2]);
        // A grayed item is refused, as a user could not choose it either. An id that the menu does
        // not contain is let through, since it may belong to something other than a menu.
        if (topw->menu)
            if (MenuObject* m = menu_object(topw->menu))
                if (auto* item = find_menu_item(m->menu, WORD(id)); item && item->grayed)
                    return reply_err("menu item " + f[2] + " is grayed");
        if (!topw->enabled())
            return reply_err("window " + hex(top) + " is disabled (a modal dialog is open)");
        // Checked again when the closure runs, because the window may have been destroyed or
        // disabled by a dialog in the meantime.
        post_closure(top, [top, id] {
            if (IsWindow(top) && IsWindowEnabled(top))
                PostMessage(top, WM_COMMAND, WPARAM(id), 0);
        });
        return reply_ok();
    }

    if (verb == "key") {
        if (f.size() < 3)
            return reply_err("key: no keys given");
        if (!topw->enabled())
            return reply_err("window " + hex(top) + " is disabled (a modal dialog is open)");
        std::vector<KeyStroke> strokes;
        for (size_t i = 2; i < f.size(); ++i) {
            std::string spec = f[i];
            // "enter" presses the Enter key, while "text:enter" types five letters. Text without
            // the prefix that names no key, such as "hello", is typed as well.
            if (spec.rfind("text:", 0) != 0)
                if (auto k = parse_key(spec)) {
                    strokes.push_back(*k);
                    continue;
                }
            if (spec.rfind("text:", 0) == 0)
                spec = spec.substr(5);
            for (unsigned char c : utf8_to_ansi(spec)) {
                KeyStroke k;
                k.ch = c;
                // Letters and digits use their upper-case character as virtual key; other
                // characters except the space have key 0 and count by their character alone.
                k.vk = std::isalnum(c) ? WORD(std::toupper(c)) : c == ' ' ? WORD(VK_SPACE) : WORD(0);
                strokes.push_back(k);
            }
        }
        for (const auto& k : strokes)
            queue_key(top, k);
        return reply_ok();
    }

    if (verb == "set" || verb == "click" || verb == "select") {
        if (f.size() < 3)
            return reply_err(verb + ": no control given");
        // The search starts at the window given and not at its top-level window, so naming a
        // container limits it to the controls inside.
        Window* c = find_control(*w, f[2]);
        if (!c)
            return reply_err("no control " + f[2] + " in window " + hex(*hwnd));
        if (!IsWindowEnabled(c->hwnd))
            return reply_err("control " + f[2] + " is disabled");
        if (!topw->enabled())
            return reply_err("window " + hex(top) + " is disabled (a modal dialog is open)");
        // From here on only the handle is kept for the closures, as the control may be destroyed
        // before they run.
        HWND ch = c->hwnd;
        if (verb == "set") {
            if (!equal_nocase(c->class_name, "EDIT"))
                return reply_err("control " + f[2] + " is not an edit field");
            if (c->style & ES_READONLY)
                return reply_err("control " + f[2] + " is read-only");
            std::string text = f.size() > 3 ? utf8_to_ansi(f[3]) : "";
            post_closure(ch, [ch, text] { type_into_edit(ch, text); });
            return reply_ok();
        }
        if (verb == "click") {
            if (!equal_nocase(c->class_name, "BUTTON"))
                return reply_err("control " + f[2] + " is not a button");
            post_closure(ch, [ch] { click_button(ch); });
            return reply_ok();
        }
        if (!equal_nocase(c->class_name, "LISTBOX"))
            return reply_err("control " + f[2] + " is not a list box");
        if (f.size() < 4)
            return reply_err("select: no index given");
        char* end = nullptr;
        long index = std::strtol(f[3].c_str(), &end, 10);
        // The list may still change before the closure runs; this checks the index against the
        // items there are now.
        if (*end || index < 0 || size_t(index) >= c->ctl.items.size())
            return reply_err("no item " + f[3] + " in list box " + f[2]);
        bool dbl = f.size() > 4 && f[4] == "double";
        post_closure(ch, [ch, index, dbl] { select_list_item(ch, int(index), dbl); });
        return reply_ok();
    }

    if (verb == "answer") {
        if (!w->box)
            return reply_err("window " + hex(*hwnd) + " is not a message box");
        if (f.size() < 3)
            return reply_err("answer: no button given");
        // A button can be named by its label, without regard to case, or by its numeric id.
        for (int id : w->box->buttons) {
            if (equal_nocase(button_label(id), f[2]) || f[2] == std::to_string(id)) {
                answer_box(*hwnd, id);
                return reply_ok();
            }
        }
        return reply_err("the box has no button " + f[2]);
    }

    if (verb == "close") {
        if (w->is_child())
            return reply_err("window " + hex(*hwnd) + " is a control");
        if (w->box) {
            auto& b = w->box->buttons;
            // Closing a box answers it: with Cancel when it has that button, otherwise with its
            // first one. A Yes/No box therefore gets the answer of whichever button is listed
            // first.
            answer_box(*hwnd, std::count(b.begin(), b.end(), IDCANCEL) ? IDCANCEL : b.front());
            return reply_ok();
        }
        if (!w->enabled())
            return reply_err("window " + hex(*hwnd) + " is disabled (a modal dialog is open)");
        HWND target = *hwnd;
        // Posts the system command of the window menu's Close, so the program can still ask its
        // own questions or refuse.
        post_closure(target, [target] {
            if (IsWindow(target) && IsWindowEnabled(target))
                PostMessage(target, WM_SYSCOMMAND, SC_CLOSE, 0);
        });
        return reply_ok();
    }

    return reply_err("unknown request " + verb);
}

// Finds the other running programs by the sockets in the runtime directory, leaving out this
// process and clearing away sockets whose owner is gone. A directory that cannot be opened gives
// an empty list. The result is sorted, so callers ask the programs in order of pid.
std::vector<pid_t> automation_peers()
{
    std::vector<pid_t> out;
    std::error_code ec;
    auto dir = Prefix::current().runtime_dir();
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        pid_t pid = socket_pid(entry.path().filename().string());
        if (pid <= 0 || pid == ::getpid())
            continue;
        if (owner_gone(pid)) {
            std::filesystem::remove(entry.path(), ec); // left behind by a program that was killed
            continue;
        }
        out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Sends one request and reads the reply to its end. nullopt means that no answer came; a refusal
// by the other program is a Reply with ok false and the reason in error. The time-out applies to
// each socket operation and not to the whole exchange.
std::optional<Reply> automation_request(pid_t pid, const std::vector<std::string>& fields, int timeout_ms)
{
    sockaddr_un addr;
    if (!fill_address(addr, socket_of(pid)))
        return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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
    // A partly sent request counts as failed, because the other side acts only on a complete line.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buf[8192];
    // The server closes the connection after its answer, and that end of file ends the loop. A
    // time-out or error ends it too, keeping what has arrived.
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
    if (!r.ok)
        r.error = head.rfind("ERR ", 0) == 0 ? head.substr(4) : head;
    // Every non-empty line after the first becomes one entry, so the two windows of a "list" reply
    // give two entries and a bare "OK" gives none.
    size_t start = nl == std::string::npos ? answer.size() : nl + 1;
    while (start < answer.size()) {
        size_t e = answer.find('\n', start);
        if (e == std::string::npos)
            e = answer.size();
        if (e > start)
            r.lines.push_back(answer.substr(start, e - start));
        start = e + 1;
    }
    return r;
}

bool program_gone(pid_t pid) { return owner_gone(pid); }


// Accepts "0x1A2B" as well as the decimal 6699 for the same window. Signs, spaces and trailing
// text are refused, as are 0 and everything above 0xFFFF.
std::optional<HWND> parse_window_handle(const std::string& text)
{
    bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hexadecimal ? text.substr(2) : text;
    // Eight digits cannot overflow strtoul in either base, so the range check below sees the true
    // value.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    for (char c : digits)
        if (!(hexadecimal ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    unsigned long v = std::strtoul(digits.c_str(), nullptr, hexadecimal ? 16 : 10);
    if (v == 0 || v > 0xFFFF)
        return std::nullopt;
    return HWND(v);
}

std::string window_handle_text(HWND hwnd)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", unsigned(hwnd));
    return buf;
}

// Looks the handle up in the handle file that the programs share in the runtime directory. A
// failure to read it counts as having no owner.
std::optional<pid_t> window_owner(HWND hwnd)
{
    try {
        return HandleSpace::owner(runtime_file("user-handles"), hwnd);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns FALSE for a window of this process, which must be shown directly. TRUE means that the
// owner accepted the request; the window may change a moment later.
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
    // Writes the arguments of "find" as handle() reads them: no value becomes "-", an empty one
    // "=", and one that begins with a dash gets "=" in front, so "-" itself is sent as "=-".
    auto arg = [](const std::string* v) { return v ? (!v->empty() && (*v)[0] == '-' ? "=" + *v : (v->empty() ? std::string("=") : *v)) : std::string("-"); };
    std::string cls = arg(class_name);
    std::string ttl = title ? arg(&*title) : "-";
    std::vector<pid_t> peers;
    try {
        peers = automation_peers();
    } catch (const std::exception&) {
        return 0;
    }
    // The first program with a match wins. One that does not answer in time is passed over like
    // one without such a window.
    for (pid_t pid : peers) {
        auto r = automation_request(pid, {"find", cls, ttl}, 1500);
        if (r && r->ok && !r->lines.empty())
            if (auto h = json_member(r->lines[0], "hwnd"))
                return HWND(std::atoi(h->c_str()));
    }
    return 0;
}

} // namespace win16::user
