// The x11 backend's start and close, what it tells USER of the screen, screenshots and the busy
// watch over the windows.
#include "X11Backend.h"

#include "Png.h"

#include "win16/core/EventLoop.h"
#include "win16/resource/Program.h"

#include <X11/cursorfont.h>

#include <chrono>
#include <mutex>

namespace win16::user {

// The windows, the painter's resources and the connection go; nothing is drawn after.
void X11Backend::close()
{
    m_closing = true; // a watcher waiting for the connection gives up
    if (m_busy)
        m_busy->stop();
    std::lock_guard lock(m_c.use());
    if (!m_c.display()) {
        // A broken connection takes the server's side of everything with it; the
        // painter's client side stays as it is, since Xlib may not be called again.
        m_tops.clear();
        m_popup = Top{};
        m_c.close();
        return;
    }
    for (auto& [h, t] : m_tops)
        forget(t);
    m_tops.clear();
    close_popup();
    m_p.reset();
    m_c.close();
}

bool X11Backend::start()
{
    if (!m_c.open())
        return false;
    m_p = std::make_unique<x11::Painter>(m_c);
    m_metrics.char_width = m_p->char_width();
    m_metrics.char_height = m_p->char_height();
    m_metrics.frame_x = m_metrics.frame_y = 0; // the window manager's frame is outside the window
    m_metrics.border_x = m_metrics.border_y = 1;
    m_metrics.menu_height = m_p->menu_height();
    m_metrics.button_height = (14 * m_metrics.char_height + 4) / 8; // a push button of 14 dialog units
    m_metrics.button_min_width = (40 * m_metrics.char_width + 2) / 4; // and 40 across
    m_metrics.icon_width = m_metrics.icon_height = 32;
    // The program leaves with its windows: the display is let go of as it exits.
    win16::on_program_exit([this] { close(); });
    m_c.watch([this](XEvent& e) { on_event(e); });
    changed();
    // Boxes that headless programs of the desktop show already come up here too.
    EventLoop::current().defer([] { mirror_existing_boxes(); });
    m_watch_cursor = XCreateFontCursor(m_c.display(), XC_watch);
    m_busy = std::make_unique<BusyWatch>(State::get().m_activity, [this](bool busy) { show_busy(busy); });
    return true;
}

std::optional<RECT> X11Backend::screen() const
{
    if (!m_c.display())
        return std::nullopt;
    return RECT{0, 0, DisplayWidth(m_c.display(), m_c.screen()), DisplayHeight(m_c.display(), m_c.screen())};
}

void X11Backend::changed()
{
    if (m_dirty)
        return;
    m_dirty = true;
    EventLoop::current().defer([this] { sync(); });
}

int X11Backend::line_fit(const Window& edit, const std::string& text) const
{
    std::lock_guard lock(m_c.use());
    return m_p ? m_p->line_fit(edit, text) : -1;
}

void X11Backend::beep()
{
    std::lock_guard lock(m_c.use());
    if (m_c.display())
        XBell(m_c.display(), 0);
}

std::string X11Backend::screenshot(HWND hwnd, std::vector<unsigned char>* png)
{
    std::lock_guard lock(m_c.use());
    if (!m_c.display())
        return "the display is closed";
    sync();
    auto it = m_tops.find(hwnd);
    if (it == m_tops.end() || !it->second.back)
        return "the window is not shown";
    const Top& t = it->second;
    XImage* img = XGetImage(m_c.display(), t.back, 0, 0, unsigned(t.width), unsigned(t.height), AllPlanes, ZPixmap);
    if (!img)
        return "the display gave no picture";
    std::vector<uint32_t> rgb(size_t(t.width) * size_t(t.height));
    auto channel = [](unsigned long p, unsigned long mask) {
        if (!mask)
            return 0u;
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return unsigned(((p & mask) >> shift) * 255 / max);
    };
    for (int y = 0; y < t.height; ++y)
        for (int x = 0; x < t.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            rgb[size_t(y) * size_t(t.width) + size_t(x)] = channel(p, m_c.visual()->red_mask) << 16 |
                                                            channel(p, m_c.visual()->green_mask) << 8 |
                                                            channel(p, m_c.visual()->blue_mask);
        }
    XDestroyImage(img);
    m_c.flush();
    *png = x11::encode_png(t.width, t.height, rgb);
    return png->empty() ? "the picture could not be encoded" : "";
}

// On the busy watcher's thread: the watch over the program's windows while it takes no
// messages, their own cursor again after. The program's thread may hold the connection a
// long time (a redraw waiting for a server that hangs); once the backend closes, the watch
// is not waited for any more.
void X11Backend::show_busy(bool busy)
{
    std::unique_lock lock(m_c.use(), std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(20)))
        if (m_closing)
            return;
    ::Display* d = m_c.display();
    if (!d)
        return;
    for (const auto& [h, t] : m_tops) {
        if (!t.xw)
            continue;
        if (busy)
            XDefineCursor(d, t.xw, m_watch_cursor);
        else
            XUndefineCursor(d, t.xw);
    }
    XFlush(d);
}

bool x11_built() { return true; }

std::unique_ptr<Backend> make_x11_backend()
{
    auto backend = std::make_unique<X11Backend>();
    if (!backend->start())
        return nullptr;
    return backend;
}

} // namespace win16::user
