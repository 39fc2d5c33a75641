#include "Connection.h"

#include "../Window.h"

#include "win16/core/EventLoop.h"

#include <X11/Xresource.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>

namespace win16::user::x11 {

namespace {

int g_errors = 0;
bool g_lost = false; // the connection broke: nothing more may be sent on it

[[noreturn]] int on_io_error(::Display*)
{
    // The display went away (the X server ended, or the session): the program ends as it
    // does when its terminal goes, through its exit functions.
    g_lost = true;
    std::fprintf(stderr, "%s: the X display went away\n", program_name().c_str());
    std::exit(1);
}

int on_x_error(::Display* dpy, XErrorEvent* e)
{
    ++g_errors;
    char text[256] = "";
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    std::fprintf(stderr, "%s: X error: %s (request %d.%d, resource 0x%lx)\n", program_name().c_str(), text,
                 int(e->request_code), int(e->minor_code), e->resourceid);
    return 0;
}

// The dots per inch the desktop asks fonts to be drawn at (Xft.dpi), 96 when it says nothing.
double desktop_dpi(::Display* dpy)
{
    double dpi = 96;
    if (char* rm = XResourceManagerString(dpy)) {
        XrmDatabase db = XrmGetStringDatabase(rm);
        char* type = nullptr;
        XrmValue value{};
        if (db && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr)
            if (double d = std::atof(value.addr); d >= 48 && d <= 480)
                dpi = d;
        if (db)
            XrmDestroyDatabase(db);
    }
    return dpi;
}

} // namespace

int Connection::errors() { return g_errors; }
bool Connection::lost() { return g_lost; }

Connection::~Connection() { close(); }

void Connection::close()
{
    // After a break the program is leaving from inside the loop's own call to drain(): the
    // loop is left alone, as it goes too.
    if (m_notifier && !g_lost)
        EventLoop::current().remove_notifier(m_notifier);
    m_notifier = 0;
    if (!m_dpy)
        return;
    if (g_lost)
        return; // Xlib may not be called again; what it holds goes with the process
    for (auto& [rgb, color] : m_xft_colors)
        XftColorFree(m_dpy, m_visual, m_colormap, &color);
    m_xft_colors.clear();
    if (m_font)
        XftFontClose(m_dpy, m_font);
    if (m_bold)
        XftFontClose(m_dpy, m_bold);
    m_font = m_bold = nullptr;
    // Closing the display also empties Xft's cache of the fonts it opened on it.
    XCloseDisplay(m_dpy);
    m_dpy = nullptr;
    // And fontconfig's configuration, which the fonts were matched with; nothing uses it after.
    FcFini();
}

bool Connection::open()
{
    // The busy watcher sets the windows' cursor from a thread of its own.
    XInitThreads();
    XrmInitialize();
    m_dpy = XOpenDisplay(nullptr);
    if (!m_dpy) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "%s: cannot open the display \"%s\"\n", program_name().c_str(), name ? name : "");
        return false;
    }
    ::fcntl(ConnectionNumber(m_dpy), F_SETFD, FD_CLOEXEC);
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
    m_screen = DefaultScreen(m_dpy);
    m_root = RootWindow(m_dpy, m_screen);
    m_visual = DefaultVisual(m_dpy, m_screen);
    m_colormap = DefaultColormap(m_dpy, m_screen);
    m_depth = DefaultDepth(m_dpy, m_screen);
    m_font = open_font(false);
    m_bold = open_font(true);
    if (!m_font || !m_bold) {
        std::fprintf(stderr, "%s: no font to draw with on the display\n", program_name().c_str());
        return false;
    }
    return true;
}

XftFont* Connection::open_font(bool bold)
{
    // MS Sans Serif at 8 points, as the dialogs ask, or the nearest sans-serif face the
    // desktop has; sized in points so that it is as sharp and as large on any screen.
    return XftFontOpen(m_dpy, m_screen, XFT_FAMILY, XftTypeString, "MS Sans Serif", XFT_FAMILY, XftTypeString,
                       "DejaVu Sans", XFT_FAMILY, XftTypeString, "sans-serif", XFT_SIZE, XftTypeDouble, 8.0,
                       XFT_DPI, XftTypeDouble, desktop_dpi(m_dpy), XFT_WEIGHT, XftTypeInteger,
                       bold ? XFT_WEIGHT_BOLD : XFT_WEIGHT_MEDIUM, XFT_ANTIALIAS, XftTypeBool, True, nullptr);
}

void Connection::watch(std::function<void(XEvent&)> on_event)
{
    m_on_event = std::move(on_event);
    m_notifier = EventLoop::current().add_notifier(ConnectionNumber(m_dpy), POLLIN, [this](short) { drain(); });
}

void Connection::drain()
{
    // Events may wait in Xlib's queue after a reply was read, with nothing left on the socket:
    // handle all of them before going back to poll().
    for (;;) {
        XEvent e;
        {
            std::lock_guard lock(m_use);
            if (!XPending(m_dpy)) {
                XFlush(m_dpy);
                return;
            }
            XNextEvent(m_dpy, &e);
        }
        if (m_on_event)
            m_on_event(e);
    }
}

void Connection::flush()
{
    std::lock_guard lock(m_use);
    XFlush(m_dpy);
    if (XQLength(m_dpy) > 0)
        EventLoop::current().defer([this] { drain(); });
}

unsigned long Connection::pixel(uint32_t rgb)
{
    auto it = m_pixels.find(rgb);
    if (it != m_pixels.end())
        return it->second;
    XColor c{};
    c.red = uint16_t(((rgb >> 16) & 0xFF) * 257);
    c.green = uint16_t(((rgb >> 8) & 0xFF) * 257);
    c.blue = uint16_t((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    unsigned long p = XAllocColor(m_dpy, m_colormap, &c) ? c.pixel : BlackPixel(m_dpy, m_screen);
    m_pixels[rgb] = p;
    return p;
}

XftColor* Connection::xft_color(uint32_t rgb)
{
    auto it = m_xft_colors.find(rgb);
    if (it != m_xft_colors.end())
        return &it->second;
    XRenderColor rc{uint16_t(((rgb >> 16) & 0xFF) * 257), uint16_t(((rgb >> 8) & 0xFF) * 257),
                    uint16_t((rgb & 0xFF) * 257), 0xFFFF};
    XftColor color{};
    XftColorAllocValue(m_dpy, m_visual, m_colormap, &rc, &color);
    return &(m_xft_colors[rgb] = color);
}

Atom Connection::atom(const char* name)
{
    auto it = m_atoms.find(name);
    if (it != m_atoms.end())
        return it->second;
    Atom a = XInternAtom(m_dpy, name, False);
    m_atoms[name] = a;
    return a;
}

} // namespace win16::user::x11
