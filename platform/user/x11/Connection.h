// The connection to the X server: the display, its screen and visual, the atoms the window
// manager speaks, the fonts and colours USER paints with, and the one descriptor the event
// loop watches. Nothing else opens the display.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xft/Xft.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace win16::user::x11 {

class Connection final {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the display of DISPLAY; false (with the reason on standard error) when it cannot.
    bool open();
    // Lets the display and the fonts go (at the program's exit); the connection is closed
    // from then on.
    void close();
    // Hands every event to `on_event` from the program's event loop.
    void watch(std::function<void(XEvent&)> on_event);
    // Handles what Xlib has already read, then flushes what was drawn.
    void drain();
    // Sends what was drawn; events that a reply brought in meanwhile (and that therefore wait
    // in Xlib's queue, not on the socket) are handled at the loop's next turn.
    void flush();

    // Null once closed, or once the connection broke.
    ::Display* display() const { return lost() ? nullptr : m_dpy; }
    static bool lost();
    int screen() const { return m_screen; }
    ::Window root() const { return m_root; }
    Visual* visual() const { return m_visual; }
    Colormap colormap() const { return m_colormap; }
    int depth() const { return m_depth; }

    // A colour as 0xRRGGBB.
    unsigned long pixel(uint32_t rgb);
    XftColor* xft_color(uint32_t rgb);

    XftFont* font() const { return m_font; }      // the dialog font: controls, lists, boxes
    XftFont* bold_font() const { return m_bold; } // menus, as the system font drew them

    Atom atom(const char* name);

    // X errors seen since the display was opened (each is also printed).
    static int errors();

    // Held around every call into Xlib by the program's thread and the busy watcher's. Xlib
    // keeps the display locked through the IO error handler, which ends the program: with this
    // held, the other thread is never inside Xlib then, where it would wait for good (and the
    // program's exit with it, since the exit waits for the watcher).
    std::recursive_timed_mutex& use() const { return m_use; }

private:
    XftFont* open_font(bool bold);
    ::Display* m_dpy = nullptr;
    int m_screen = 0;
    ::Window m_root = 0;
    Visual* m_visual = nullptr;
    Colormap m_colormap = 0;
    int m_depth = 0;
    XftFont* m_font = nullptr;
    XftFont* m_bold = nullptr;
    std::map<uint32_t, unsigned long> m_pixels;
    std::map<uint32_t, XftColor> m_xft_colors;
    std::map<std::string, Atom> m_atoms;
    uint64_t m_notifier = 0;
    std::function<void(XEvent&)> m_on_event;
    mutable std::recursive_timed_mutex m_use;
};

} // namespace win16::user::x11
