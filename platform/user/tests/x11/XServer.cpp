/*
 * Starts a private Xvfb server for a test and plays the user on it: it finds windows, sends keys
 * and mouse events, and reads back pictures, icons and cursors. The constructor writes a cookie,
 * forks the server, learns its display number through a pipe and points DISPLAY and XAUTHORITY at
 * it, so programs started afterwards connect there; the destructor undoes all this. Windows and
 * input go through the one connection in m_dpy, which the constructor opens and freeze and crash
 * close. The waiting methods poll until a time limit. Pictures from the screen and from PNG files
 * share one layout and can be compared directly.
 */
#include "XServer.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace win16::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tells an unset variable from an empty one, so that restore can bring back either state.
std::optional<std::string> env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// An Xauthority file with one cookie for any display of this host: the server reads it with
// -auth, the clients through XAUTHORITY.
bool write_cookie(const fs::path& file)
{
    std::random_device rd;
    std::string cookie;
    for (int i = 0; i < 16; ++i)
        cookie += char(rd() & 0xFF);
    // Each field is a length in two bytes, high byte first, and then the bytes: the 18 characters
    // of the protocol name go out as 00 12 and the name. With two bytes of family, the entry comes
    // to 2 + 2 + 2 + 20 + 18 = 44 bytes.
    auto field = [](std::string& out, const std::string& s) {
        out += char((s.size() >> 8) & 0xFF);
        out += char(s.size() & 0xFF);
        out += s;
    };
    std::string entry;
    entry += '\xFF'; // FamilyWild: any address, and an empty number: any display
    entry += '\xFF';
    field(entry, "");
    field(entry, "");
    field(entry, "MIT-MAGIC-COOKIE-1");
    field(entry, cookie);
    // Created readable by the owner alone, since whoever has the cookie can connect to the
    // display.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, entry.data(), entry.size()) == ssize_t(entry.size());
    // The close comes first in the test so that the descriptor is released after a failed write
    // too.
    return ::close(fd) == 0 && ok;
}

// The programs' windows come and go while the test looks at them: a window that went between
// two requests is no failure of the test's.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// Looks in fixed directories and not in PATH. An empty string means no executable Xvfb was found.
std::string find_xvfb()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        fs::path p = fs::path(dir) / "Xvfb";
        if (::access(p.c_str(), X_OK) == 0)
            return p.string();
    }
    return {};
}

// The window's _NET_WM_NAME, at most 4096 bytes of it (1024 units of four). A window that lacks
// the property, has it in another type or is already gone gives an empty string.
std::string title_of(::Display* d, XWindow w)
{
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type, &format, &n,
                           &after, &data) == Success && data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return out;
}

} // namespace

// Steps that fail leave a message in m_failure and return early; the destructor then clears up
// just what had been set up by that point.
XServer::XServer(const fs::path& dir)
{
    std::string xvfb = find_xvfb();
    if (xvfb.empty()) {
        m_failure = "Xvfb is not installed";
        return;
    }
    fs::create_directories(dir);
    m_auth = dir / "Xauthority";
    if (!write_cookie(m_auth)) {
        m_failure = "cannot write " + m_auth.string();
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_failure = "pipe failed";
        return;
    }
    // Taken before the fork, so the child can tell whether its parent has died since: its getppid
    // would then give another process.
    pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // The server writes the display number it took to the descriptor; it listens on its
        // local socket only.
        ::dup2(fds[1], 3);
        // The display number travels over descriptor 3, so the standard streams can all go to
        // /dev/null and the server's messages stay out of the test's output.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setsid();
        // The server goes with the test, even when the test is killed (SIGTERM: it removes its
        // socket and lock file), and at once when the test ended before this line.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            ::_exit(127);
        ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-auth", m_auth.c_str(), "-nolisten", "tcp", "-screen", "0",
                "1024x768x24", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now, so a server that dies early, or a fork
    // that failed, shows as end of file here and not as a wait of 20 seconds.
    std::string number;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        // No data within 200 ms, or an interrupted poll: the time limit is checked again.
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        // The number may come in pieces; the line break marks it as complete, so that "12" is not
        // taken for display 1.
        number.append(buf, size_t(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(fds[0]);
    // "5\n" becomes "5", and the display name ":5".
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
        number.pop_back();
    if (number.empty()) {
        m_failure = "Xvfb did not start";
        return;
    }
    m_display_name = ":" + number;
    // The old values are saved before they are replaced. From here on m_display_name is not empty,
    // which is how the destructor knows that it has to restore them.
    m_old_display = env("DISPLAY");
    m_old_auth = env("XAUTHORITY");
    setenv("DISPLAY", m_display_name.c_str(), 1);
    setenv("XAUTHORITY", m_auth.c_str(), 1);
    // Holds for the whole process. Xlib's own handler would end the test at the first request to a
    // window that has just gone.
    XSetErrorHandler(ignore_x_error);
    m_dpy = XOpenDisplay(m_display_name.c_str());
    if (!m_dpy)
        m_failure = "cannot connect to Xvfb on " + m_display_name;
}

// The connection is closed while the server still runs, then the server is ended and reaped, and
// the environment and cookie file come last.
XServer::~XServer()
{
    if (m_dpy)
        XCloseDisplay(m_dpy);
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::kill(m_pid, SIGCONT); // a frozen server takes its SIGTERM too
        // Gives the server 100 waits of 20 ms, about two seconds, to go by itself; after that it
        // is killed. Once it is reaped, m_pid is -1, so no signal goes to a number the system may
        // have given to another process.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    if (!m_display_name.empty()) {
        restore("DISPLAY", m_old_display);
        restore("XAUTHORITY", m_old_auth);
    }
    // With an error code, a file that cannot be removed does not throw out of the destructor.
    std::error_code ec;
    if (!m_auth.empty())
        fs::remove(m_auth, ec);
}

// Returns when the server has processed all requests sent so far, not when the programs have
// reacted to them; the input methods therefore sleep a little after it.
void XServer::sync() { XSync(m_dpy, False); }

// Stops the server without ending it, so its clients stay connected but get no answer. The test's
// own connection goes first, because XCloseDisplay waits for the server and would hang on a
// stopped one. The window and input methods need m_dpy and cannot be used after this.
void XServer::freeze()
{
    if (m_dpy) {
        XCloseDisplay(m_dpy);
        m_dpy = nullptr;
    }
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

// Ends the server with no chance to say goodbye to its clients. Waiting for it makes sure it is
// gone on return, and m_pid = -1 leaves the destructor nothing to end.
void XServer::crash()
{
    if (m_dpy) {
        XCloseDisplay(m_dpy);
        m_dpy = nullptr;
    }
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

namespace {

// The first viewable top-level window that `wanted` takes, asked again every 50 ms until the
// time is up.
template <typename Wanted>
std::optional<XWindow> wait_top_level(_XDisplay* dpy, std::chrono::milliseconds timeout, Wanted wanted)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    // The body runs before the time is checked, so even a timeout of 0 looks once.
    do {
        ::Window root_ret = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        std::optional<XWindow> found;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) {
                XWindowAttributes a{};
                // A window that went after the tree was read fails here and is passed over.
                // Windows not on the screen are never shown to `wanted`.
                if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && wanted(kids[i], a))
                    found = kids[i];
            }
            if (kids)
                XFree(kids);
        }
        if (found)
            return found;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

} // namespace

// The title must match in full; title_of reads it anew in each round, so a window that gets its
// title late is found too.
std::optional<XWindow> XServer::wait_window(const std::string& title, std::chrono::milliseconds timeout)
{
    auto found = wait_top_level(m_dpy, timeout, [&](::Window w, const XWindowAttributes&) { return title_of(m_dpy, w) == title; });
    if (found)
        std::this_thread::sleep_for(100ms); // a moment to take what it was sent to draw
    return found;
}

std::optional<XWindow> XServer::wait_popup(std::chrono::milliseconds timeout)
{
    // Menus and other popups set override_redirect to keep window managers off them; that, and not
    // a title, is what marks them here.
    return wait_top_level(m_dpy, timeout, [](::Window, const XWindowAttributes& a) { return a.override_redirect != 0; });
}

// Reads a window's pixels as 0xRRGGBB, row by row from the top. Returns nothing for a window that
// is gone, not on the screen, or partly outside it, where XGetImage fails.
std::optional<Picture> grab(XServer& x, XWindow w)
{
    _XDisplay* d = x.display();
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)
        return std::nullopt;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img)
        return std::nullopt;
    // Moves a colour's bits down and scales them to 0..255, whatever the visual's depth. For the
    // five-bit mask 0xF800 the shift is 11 and the greatest value 31, so 31 gives 255 and 16 gives
    // 16 * 255 / 31 = 131.
    auto channel = [](unsigned long p, unsigned long mask) {
        if (!mask)
            return 0u;
        int shift = __builtin_ctzl(mask);
        return unsigned(((p & mask) >> shift) * 255 / (mask >> shift));
    };
    Picture pic;
    pic.width = a.width;
    pic.height = a.height;
    pic.rgb.resize(size_t(a.width) * size_t(a.height));
    for (int y = 0; y < a.height; ++y)
        for (int x0 = 0; x0 < a.width; ++x0) {
            unsigned long p = XGetPixel(img, x0, y);
            pic.rgb[size_t(y) * size_t(a.width) + size_t(x0)] = channel(p, a.visual->red_mask) << 16 |
                                                                channel(p, a.visual->green_mask) << 8 |
                                                                channel(p, a.visual->blue_mask);
        }
    XDestroyImage(img);
    return pic;
}

// A window counts as gone when it is destroyed and also when it is merely unmapped, so a hidden
// one answers true as well.
bool XServer::window_gone(XWindow w, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
        ::Window root_ret = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        bool present = false;
        if (XQueryTree(m_dpy, DefaultRootWindow(m_dpy), &root_ret, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                XWindowAttributes a{};
                if (kids[i] == w && XGetWindowAttributes(m_dpy, kids[i], &a) && a.map_state == IsViewable)
                    present = true;
            }
            if (kids)
                XFree(kids);
        }
        if (!present)
            return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The focus must be on this very window; one of its children having it does not count.
bool XServer::wait_focus(XWindow w, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_dpy, &focus, &revert);
        if (focus == w)
            return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The owner the window names in WM_TRANSIENT_FOR, or 0 when it names none.
XWindow XServer::transient_for(XWindow w)
{
    ::Window owner = 0;
    return XGetTransientForHint(m_dpy, w, &owner) ? owner : 0;
}

std::pair<int, int> XServer::icon_size(XWindow w)
{
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::pair<int, int> size{0, 0};
    // Asks for just the first two items of the icon, its width and height, and leaves the pixels
    // on the server.
    if (XGetWindowProperty(m_dpy, w, XInternAtom(m_dpy, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success && data) {
        if (n == 2) {
            // Xlib hands over 32-bit items as longs, even where a long has 64 bits, so the data
            // must not be read as an array of int.
            const long* v = reinterpret_cast<const long*>(data);
            size = {int(v[0]), int(v[1])};
        }
        XFree(data);
    }
    return size;
}

// The window's upper left corner in screen coordinates, which click, drag and the other pointer
// methods expect.
std::pair<int, int> XServer::origin(XWindow w)
{
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(m_dpy, w, DefaultRootWindow(m_dpy), 0, 0, &x, &y, &child);
    return {x, y};
}

// Presses one key with its modifiers: "ctrl+shift+a" holds Control and Shift around a. The last
// part is an X keysym name, such as "Return" or "F4".
void XServer::key(const std::string& combo)
{
    std::vector<KeySym> mods;
    std::string rest = combo;
    for (;;) {
        auto plus = rest.find('+');
        // A plus sign with nothing behind it does not separate anything, so it stays in the key
        // name.
        if (plus == std::string::npos || plus + 1 >= rest.size())
            break;
        std::string mod = rest.substr(0, plus);
        if (mod == "ctrl")
            mods.push_back(XK_Control_L);
        else if (mod == "shift")
            mods.push_back(XK_Shift_L);
        else if (mod == "alt")
            mods.push_back(XK_Alt_L);
        else
            break;
        rest = rest.substr(plus + 1);
    }
    KeySym sym = XStringToKeysym(rest.c_str());
    if (sym != NoSymbol && XKeysymToKeycode(m_dpy, sym) == 0) {
        // A character the server's keyboard has no key for (é on a US layout): a spare key
        // gets it, as a layout that has it would.
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(m_dpy, &min, &max);
        KeySym* map = XGetKeyboardMapping(m_dpy, KeyCode(min), max - min + 1, &per);
        // Searches from the highest key code down for one whose whole row of `per` symbols is
        // empty, so no key in use loses its meaning.
        for (int code = max; code >= min && map; --code) {
            bool empty = true;
            for (int i = 0; i < per; ++i)
                empty = empty && map[(code - min) * per + i] == NoSymbol;
            if (empty) {
                // The same symbol with and without Shift, so the state of Shift makes no
                // difference.
                KeySym both[2] = {sym, sym};
                XChangeKeyboardMapping(m_dpy, code, 2, both, 1);
                sync();
                // The clients learn of the new mapping by an event and need a moment to take it
                // before the key arrives.
                std::this_thread::sleep_for(100ms);
                break;
            }
        }
        if (map)
            XFree(map);
    }
    for (KeySym m : mods)
        XTestFakeKeyEvent(m_dpy, XKeysymToKeycode(m_dpy, m), True, 0);
    // Asked only now, as the symbol may have got its key just above.
    KeyCode code = XKeysymToKeycode(m_dpy, sym);
    XTestFakeKeyEvent(m_dpy, code, True, 0);
    XTestFakeKeyEvent(m_dpy, code, False, 0);
    // Released in the opposite order, as a hand would, and after the key itself, so the modifiers
    // cover both its press and its release.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        XTestFakeKeyEvent(m_dpy, XKeysymToKeycode(m_dpy, *it), False, 0);
    sync();
    std::this_thread::sleep_for(30ms);
}

// Types byte by byte through key. A capital needs Shift, since the key code alone gives the small
// letter: 'A' becomes "shift+a". Space and period go by their keysym names; another character
// whose name is not the character itself would need a case of its own here.
void XServer::type(const std::string& text)
{
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            key(std::string("shift+") + char(c - 'A' + 'a'));
        else if (c == ' ')
            key("space");
        else if (c == '.')
            key("period");
        else
            key(std::string(1, c));
    }
}

void XServer::click(int x, int y, int count)
{
    XTestFakeMotionEvent(m_dpy, -1, x, y, 0);
    // The clicks follow each other without a delay, so a count of 2 arrives as a double click.
    for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(m_dpy, 1, True, 0);
        XTestFakeButtonEvent(m_dpy, 1, False, 0);
    }
    sync();
    std::this_thread::sleep_for(50ms);
}

void XServer::drag(int x0, int y0, int x1, int y1)
{
    XTestFakeMotionEvent(m_dpy, -1, x0, y0, 0);
    XTestFakeButtonEvent(m_dpy, 1, True, 0);
    // Four moves with 10 ms before each, so the program sees the pointer travel with the button
    // down. From 0 to 10 they go to 2, 5, 7 and 10: the division rounds, but the last move lands
    // exactly on the end point.
    for (int i = 1; i <= 4; ++i)
        XTestFakeMotionEvent(m_dpy, -1, x0 + (x1 - x0) * i / 4, y0 + (y1 - y0) * i / 4, 10);
    XTestFakeButtonEvent(m_dpy, 1, False, 0);
    sync();
    std::this_thread::sleep_for(50ms);
}

void XServer::wheel(int x, int y, bool down)
{
    XTestFakeMotionEvent(m_dpy, -1, x, y, 0);
    // X reports the wheel as buttons: 4 is one notch up, 5 one notch down.
    XTestFakeButtonEvent(m_dpy, down ? 5 : 4, True, 0);
    XTestFakeButtonEvent(m_dpy, down ? 5 : 4, False, 0);
    sync();
    std::this_thread::sleep_for(50ms);
}

void XServer::move_pointer(int x, int y)
{
    XTestFakeMotionEvent(m_dpy, -1, x, y, 0);
    sync();
    std::this_thread::sleep_for(50ms);
}

// The pointer's present image as numbers to compare: first the size, then the pixels. A 16 by 16
// cursor gives 0x00100010 and 256 values after it. Empty when the server lacks XFixes or gives no
// image.
std::vector<uint32_t> XServer::cursor_image()
{
    std::vector<uint32_t> out;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(m_dpy, &event_base, &error_base))
        return out;
    XFixesCursorImage* img = XFixesGetCursorImage(m_dpy);
    if (!img)
        return out;
    out.push_back(uint32_t(img->width) << 16 | img->height);
    for (size_t i = 0; i < size_t(img->width) * img->height; ++i)
        out.push_back(uint32_t(img->pixels[i]));
    XFree(img);
    return out;
}

// Asks the window to close as a window manager does for its close button. The program decides what
// follows and may ask first, so this returns without waiting; window_gone tells whether it went.
void XServer::close(XWindow w)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(m_dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(m_dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(m_dpy, w, False, NoEventMask, &e);
    sync();
}

// Reads a PNG file into the layout grab uses; nothing comes back for a file that is missing or
// damaged.
std::optional<Picture> read_png(const fs::path& file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return std::nullopt;
    // Has libpng convert any kind of PNG to three bytes per pixel, so pixel i is at i * 3, with no
    // padding between the rows.
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    Picture pic;
    pic.width = int(image.width);
    pic.height = int(image.height);
    pic.rgb.resize(size_t(pic.width) * size_t(pic.height));
    for (size_t i = 0; i < pic.rgb.size(); ++i)
        pic.rgb[i] = uint32_t(bytes[i * 3]) << 16 | uint32_t(bytes[i * 3 + 1]) << 8 | bytes[i * 3 + 2];
    return pic;
}

} // namespace win16::testing
