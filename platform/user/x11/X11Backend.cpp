// The x11 backend: each top-level window, dialog and message box an X window of its own, its
// client area (and menu bar) painted by USER into a back buffer and copied to the window in one
// go. Dialogs and boxes are transient for their owner, WM_DELETE_WINDOW is the system menu's
// Close, the title is the window text and the class icon the window's icon. X input becomes the
// same queue messages the terminal's keys and clicks become.
#include "../Automation.h"
#include "../Backend.h"
#include "../Menu.h"
#include "../Window.h"
#include "Connection.h"
#include "Input.h"
#include "Painter.h"
#include "Png.h"

#include "win16/core/EventLoop.h"
#include "win16/resource/Program.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace win16::user {

namespace {

using x11::MenuSpot;

constexpr WPARAM kLeftButton = 0x0001; // MK_LBUTTON

class X11Backend final : public Backend {
public:
    ~X11Backend() override { close(); }

    // The windows, the painter's resources and the connection go; nothing is drawn after.
    void close()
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

    bool start()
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

    const char* name() const override { return "x11"; }
    bool shows_peer_boxes() const override { return true; }
    bool windows_fill_screen() const override { return false; }

    std::optional<RECT> screen() const override
    {
        if (!m_c.display())
            return std::nullopt;
        return RECT{0, 0, DisplayWidth(m_c.display(), m_c.screen()), DisplayHeight(m_c.display(), m_c.screen())};
    }

    Metrics metrics() const override { return m_metrics; }

    void changed() override
    {
        if (m_dirty)
            return;
        m_dirty = true;
        EventLoop::current().defer([this] { sync(); });
    }

    int line_fit(const Window& edit, const std::string& text) const override
    {
        std::lock_guard lock(m_c.use());
        return m_p ? m_p->line_fit(edit, text) : -1;
    }

    void beep() override
    {
        std::lock_guard lock(m_c.use());
        if (m_c.display())
            XBell(m_c.display(), 0);
    }
    void box_opened(Window&) override { changed(); }
    void box_closed(Window&) override { changed(); }

    std::string screenshot(HWND hwnd, std::vector<unsigned char>* png) override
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

private:
    struct Top {
        ::Window xw = 0;
        Pixmap back = 0;
        int width = 0, height = 0;
        std::string title;
        ::Window transient_for = 0;
        HICON icon = 0;
        bool mapped = false;
        bool viewable = false;
        std::vector<MenuSpot> bar;
    };

    // ---- windows ----

    ::Window make_window(Window& w)
    {
        ::Display* d = m_c.display();
        XSetWindowAttributes a{};
        a.background_pixel = WhitePixel(d, m_c.screen());
        a.bit_gravity = NorthWestGravity;
        a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       Button1MotionMask | StructureNotifyMask | FocusChangeMask;
        int width = std::max<int>(1, w.rect.right - w.rect.left), height = std::max<int>(1, w.rect.bottom - w.rect.top);
        ::Window xw = XCreateWindow(d, m_c.root(), w.rect.left, w.rect.top, unsigned(width), unsigned(height), 0,
                                    CopyFromParent, InputOutput, CopyFromParent,
                                    CWBackPixel | CWBitGravity | CWEventMask, &a);
        Atom del = m_c.atom("WM_DELETE_WINDOW");
        XSetWMProtocols(d, xw, &del, 1);
        std::string res_name = program_name();
        XClassHint cls{res_name.data(), const_cast<char*>(w.class_name.c_str())};
        XSetClassHint(d, xw, &cls);
        long pid = long(::getpid());
        XChangeProperty(d, xw, m_c.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        bool resizable = (w.style & WS_THICKFRAME) && w.kind == Kind::Window;
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PPosition | PSize;
        hints->x = w.rect.left;
        hints->y = w.rect.top;
        hints->width = width;
        hints->height = height;
        if (!resizable) {
            hints->flags |= PMinSize | PMaxSize;
            hints->min_width = hints->max_width = width;
            hints->min_height = hints->max_height = height;
        }
        XSetWMNormalHints(d, xw, hints);
        XFree(hints);
        XWMHints* wm = XAllocWMHints();
        wm->flags = InputHint;
        wm->input = True;
        XSetWMHints(d, xw, wm);
        XFree(wm);
        Atom type = m_c.atom(w.kind == Kind::Window ? "_NET_WM_WINDOW_TYPE_NORMAL" : "_NET_WM_WINDOW_TYPE_DIALOG");
        XChangeProperty(d, xw, m_c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        if (w.modal || (w.box && w.box->peer_pid)) {
            Atom modal = m_c.atom("_NET_WM_STATE_MODAL");
            XChangeProperty(d, xw, m_c.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&modal), 1);
        }
        return xw;
    }

    void set_title(Top& t, const std::string& ansi)
    {
        ::Display* d = m_c.display();
        t.title = ansi;
        std::string utf8 = ansi_to_utf8(ansi);
        XChangeProperty(d, t.xw, m_c.atom("_NET_WM_NAME"), m_c.atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), int(utf8.size()));
        XChangeProperty(d, t.xw, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(ansi.data()), int(ansi.size()));
    }

    void set_icon(Top& t, HICON icon)
    {
        t.icon = icon;
        const x11::Image& img = m_p->icon_image(icon);
        if (!img.width)
            return;
        // _NET_WM_ICON: width, height, then ARGB pixels, each in a long as Xlib wants 32-bit data.
        std::vector<long> data{img.width, img.height};
        for (uint32_t p : img.argb)
            data.push_back(long(p));
        XChangeProperty(m_c.display(), t.xw, m_c.atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
    }

    HICON icon_of(Window& w)
    {
        auto& s = State::get();
        for (Window* o = &w; o; o = o->owner ? s.window(o->owner) : nullptr)
            if (o->cls && o->cls->wc.hIcon)
                return o->cls->wc.hIcon;
        return 0;
    }

    void forget(Top& t)
    {
        if (t.back)
            XFreePixmap(m_c.display(), t.back);
        if (t.xw)
            XDestroyWindow(m_c.display(), t.xw);
        t = Top{};
    }

    // On the busy watcher's thread: the watch over the program's windows while it takes no
    // messages, their own cursor again after. The program's thread may hold the connection a
    // long time (a redraw waiting for a server that hangs); once the backend closes, the watch
    // is not waited for any more.
    void show_busy(bool busy)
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

    void sync()
    {
        std::lock_guard lock(m_c.use());
        m_dirty = false;
        if (!m_c.display())
            return;
        auto& s = State::get();
        ::Display* d = m_c.display();
        std::vector<HWND> tops = s.top_levels();
        for (auto it = m_tops.begin(); it != m_tops.end();) {
            Window* w = s.window(it->first);
            if (!w || !w->visible()) {
                if (it->second.xw == m_focus_xw)
                    m_focus_xw = 0;
                forget(it->second);
                it = m_tops.erase(it);
            } else {
                ++it;
            }
        }
        for (HWND h : tops) {
            Window* w = s.window(h);
            if (!w || !w->visible())
                continue;
            Top& t = m_tops[h];
            int width = std::max<int>(1, w->rect.right - w->rect.left);
            int height = std::max<int>(1, w->rect.bottom - w->rect.top);
            if (!t.xw)
                t.xw = make_window(*w);
            if (t.title != w->text || t.title.empty())
                set_title(t, w->text);
            if (HICON icon = icon_of(*w); icon != t.icon)
                set_icon(t, icon);
            ::Window owner = 0;
            if (w->owner)
                if (auto o = m_tops.find(w->owner); o != m_tops.end())
                    owner = o->second.xw;
            if (owner != t.transient_for) {
                t.transient_for = owner;
                if (owner)
                    XSetTransientForHint(d, t.xw, owner);
            }
            if (width != t.width || height != t.height) {
                if (t.back)
                    XFreePixmap(d, t.back);
                t.back = XCreatePixmap(d, t.xw, unsigned(width), unsigned(height), unsigned(m_c.depth()));
                if (t.width || t.height)
                    XResizeWindow(d, t.xw, unsigned(width), unsigned(height));
                t.width = width;
                t.height = height;
            }
            t.bar.clear();
            m_p->paint(*w, t.back, width, height, &t.bar);
            if (!t.mapped) {
                XMapRaised(d, t.xw);
                t.mapped = true;
            }
            XCopyArea(d, t.back, t.xw, DefaultGC(d, m_c.screen()), 0, 0, unsigned(width), unsigned(height), 0, 0);
        }
        sync_popup();
        sync_focus();
        m_c.flush();
        sync_caret_blink();
    }

    // The caret of the focused field blinks while there is one, each phase as long as the
    // caret blink time; it shows again at once whenever it moves or the focus does.
    void sync_caret_blink()
    {
        auto& s = State::get();
        Window* f = s.window(s.focus());
        bool blinks = f && equal_nocase(f->class_name, "EDIT") && !(f->style & ES_MULTILINE) &&
                      !(f->style & ES_READONLY) && f->visible() && m_tops.count(s.top_level(f->hwnd));
        auto& loop = EventLoop::current();
        std::tuple<HWND, int, int, int> where{blinks ? f->hwnd : 0, blinks ? f->ctl.caret : 0,
                                              blinks ? f->ctl.sel_start : 0, blinks ? f->ctl.sel_end : 0};
        bool moved = where != m_caret_where;
        m_caret_where = where;
        UINT period = GetCaretBlinkTime();
        if (m_blink && (!blinks || moved || period != m_blink_period)) {
            loop.remove_timer(m_blink);
            m_blink = 0;
        }
        if (!blinks || moved) {
            if (!m_caret_on) {
                m_caret_on = true;
                m_p->set_caret_shown(true);
                changed();
            }
        }
        if (blinks && !m_blink) {
            m_blink_period = period;
            m_blink = loop.add_timer(std::chrono::milliseconds(period), true, [this] {
                if (!m_p)
                    return; // the display was let go of
                m_caret_on = !m_caret_on;
                m_p->set_caret_shown(m_caret_on);
                changed();
            });
        }
    }

    // The X focus follows the program's active window, once the window can take it.
    void sync_focus()
    {
        auto& s = State::get();
        HWND want = s.peer_box() ? s.peer_box() : s.active();
        auto it = m_tops.find(want);
        if (it == m_tops.end() || !it->second.viewable)
            return;
        // Asked for already, and it has it: nothing to do. (Focus that only follows the
        // pointer, before anyone set it, is not the window's.)
        ::Window has = 0;
        int revert = 0;
        XGetInputFocus(m_c.display(), &has, &revert);
        if (it->second.xw == m_focus_xw && has == m_focus_xw)
            return;
        m_focus_xw = it->second.xw;
        XRaiseWindow(m_c.display(), m_focus_xw);
        XSetInputFocus(m_c.display(), m_focus_xw, RevertToParent, CurrentTime);
    }

    // ---- the menu's popup: a window of its own over everything ----

    void close_popup()
    {
        if (m_popup.back)
            XFreePixmap(m_c.display(), m_popup.back);
        if (m_popup.xw)
            XDestroyWindow(m_c.display(), m_popup.xw);
        m_popup = Top{};
        m_popup_items.clear();
        m_popup_key = {0, -1};
    }

    void sync_popup()
    {
        auto& s = State::get();
        const MenuTracking& t = s.m_menu;
        Window* w = s.window(t.hwnd);
        MenuObject* m = w ? menu_object(w->menu) : nullptr;
        auto top = m_tops.find(t.hwnd);
        if (!m || t.bar < 0 || !t.open || t.bar >= int(m->menu.items.size()) || top == m_tops.end()) {
            if (m_popup.xw)
                close_popup();
            return;
        }
        const auto& bar_item = m->menu.items[size_t(t.bar)];
        x11::Extent size = m_p->popup_size(bar_item);
        ::Display* d = m_c.display();
        if (m_popup_key != std::pair<HWND, int>{t.hwnd, t.bar}) {
            close_popup();
            RECT spot{};
            for (const auto& b : top->second.bar)
                if (b.bar == t.bar)
                    spot = b.rect;
            int rx = 0, ry = 0;
            ::Window child = 0;
            XTranslateCoordinates(d, top->second.xw, m_c.root(), spot.left, spot.bottom, &rx, &ry, &child);
            XSetWindowAttributes a{};
            a.override_redirect = True;
            a.save_under = True;
            a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
            m_popup.xw = XCreateWindow(d, m_c.root(), rx, ry, unsigned(size.cx), unsigned(size.cy), 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect | CWSaveUnder | CWEventMask, &a);
            m_popup.back = XCreatePixmap(d, m_popup.xw, unsigned(size.cx), unsigned(size.cy), unsigned(m_c.depth()));
            m_popup.width = size.cx;
            m_popup.height = size.cy;
            m_popup_key = {t.hwnd, t.bar};
            XMapRaised(d, m_popup.xw);
        }
        m_popup_items.clear();
        m_p->paint_popup(bar_item, t.bar, t.item, m_popup.back, m_popup.width, m_popup.height, &m_popup_items);
        XCopyArea(d, m_popup.back, m_popup.xw, DefaultGC(d, m_c.screen()), 0, 0, unsigned(m_popup.width),
                  unsigned(m_popup.height), 0, 0);
    }

    // ---- events ----

    HWND hwnd_of(::Window xw)
    {
        for (auto& [h, t] : m_tops)
            if (t.xw == xw)
                return h;
        return 0;
    }

    void on_event(XEvent& e)
    {
        std::lock_guard lock(m_c.use());
        auto& s = State::get();
        switch (e.type) {
        case Expose:
            if (e.xexpose.count == 0)
                repaint(e.xexpose.window);
            break;
        case MapNotify:
            if (HWND h = hwnd_of(e.xmap.window)) {
                m_tops[h].viewable = true;
                changed();
            }
            break;
        case UnmapNotify:
            if (HWND h = hwnd_of(e.xunmap.window))
                m_tops[h].viewable = false;
            break;
        case ConfigureNotify:
            on_configure(e.xconfigure);
            break;
        case ClientMessage:
            if (Atom(e.xclient.data.l[0]) == m_c.atom("WM_DELETE_WINDOW"))
                if (HWND h = hwnd_of(e.xclient.window)) {
                    // The frame's close button is the system menu's Close; a window under a
                    // modal dialog does not take it.
                    if (!IsWindowEnabled(h) || (s.peer_box() && s.peer_box() != h)) {
                        beep();
                        break;
                    }
                    s.post(h, WM_SYSCOMMAND, SC_CLOSE, 0);
                    EventLoop::current().wake();
                }
            break;
        case FocusIn:
            // The focus moved to another of the windows, not by this program's asking (that
            // FocusIn may come only after the program has moved on): the person chose it
            // through the window manager, and it becomes the active window if it can.
            if (HWND h = hwnd_of(e.xfocus.window); h && e.xfocus.window != m_focus_xw && e.xfocus.mode == NotifyNormal &&
                                                   e.xfocus.detail != NotifyPointer && e.xfocus.detail != NotifyPointerRoot &&
                                                   e.xfocus.detail != NotifyDetailNone) {
                m_focus_xw = e.xfocus.window;
                if (h != s.active() && IsWindowEnabled(h) && !s.peer_box() && s.m_menu.bar < 0)
                    s.set_active(h);
                changed(); // a window that may not be active hands the focus back
            }
            break;
        case MappingNotify:
            // The keyboard's layout changed: Xlib forgets what it knew of the old one.
            if (e.xmapping.request == MappingKeyboard || e.xmapping.request == MappingModifier)
                XRefreshKeyboardMapping(&e.xmapping);
            break;
        case KeyPress:
            on_key(e.xkey);
            break;
        case KeyRelease:
            on_key_release(e.xkey);
            break;
        case ButtonPress:
            on_press(e.xbutton);
            break;
        case ButtonRelease:
            on_release(e.xbutton);
            break;
        case MotionNotify:
            on_motion(e.xmotion);
            break;
        default:
            break;
        }
    }

    void repaint(::Window xw)
    {
        ::Display* d = m_c.display();
        if (xw == m_popup.xw && m_popup.back) {
            XCopyArea(d, m_popup.back, xw, DefaultGC(d, m_c.screen()), 0, 0, unsigned(m_popup.width),
                      unsigned(m_popup.height), 0, 0);
            return;
        }
        if (HWND h = hwnd_of(xw)) {
            Top& t = m_tops[h];
            if (t.back)
                XCopyArea(d, t.back, xw, DefaultGC(d, m_c.screen()), 0, 0, unsigned(t.width), unsigned(t.height), 0, 0);
        }
    }

    void on_configure(const XConfigureEvent& e)
    {
        auto& s = State::get();
        HWND h = hwnd_of(e.window);
        Window* w = s.window(h);
        if (!w)
            return;
        // Where the window really is on the screen, so that its dialogs open over it.
        int rx = 0, ry = 0;
        ::Window child = 0;
        XTranslateCoordinates(m_c.display(), e.window, m_c.root(), 0, 0, &rx, &ry, &child);
        int cx = w->rect.right - w->rect.left, cy = w->rect.bottom - w->rect.top;
        w->rect = RECT{rx, ry, rx + cx, ry + cy};
        if ((e.width != cx || e.height != cy) && (w->style & WS_THICKFRAME) && w->kind == Kind::Window)
            SetWindowPos(h, 0, 0, 0, e.width, e.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    void post_key(const x11::Key& k)
    {
        auto& s = State::get();
        bool sys = k.alt || k.vk == VK_F10;
        LPARAM lp = key_lparam(k.ch, k.ctrl, k.shift, k.alt) | kKeyToFocus;
        s.post(0, sys ? WM_SYSKEYDOWN : WM_KEYDOWN, WPARAM(k.vk), lp);
        s.post(0, sys ? WM_SYSKEYUP : WM_KEYUP, WPARAM(k.vk), lp | (LPARAM(1) << 31) | (LPARAM(1) << 30));
        EventLoop::current().wake();
    }

    void on_key(XKeyEvent& e)
    {
        auto k = x11::map_key(e);
        if (!k)
            return;
        if (k->vk == VK_MENU) {
            // Alt alone opens the menu bar when it goes up with no other key pressed meanwhile.
            m_alt_alone = true;
            return;
        }
        m_alt_alone = false;
        post_key(*k);
    }

    void on_key_release(XKeyEvent& e)
    {
        auto k = x11::map_key(e);
        if (k && k->vk == VK_MENU && m_alt_alone) {
            m_alt_alone = false;
            x11::Key alt;
            alt.vk = VK_MENU;
            alt.alt = true;
            post_key(alt);
        }
    }

    // The deepest visible child of `parent` at (x, y) of its client area, and that point in
    // the child's own client coordinates.
    HWND child_at(Window& parent, int x, int y, int* cx, int* cy)
    {
        auto& s = State::get();
        for (auto it = parent.children.rbegin(); it != parent.children.rend(); ++it) {
            Window* c = s.window(*it);
            if (!c || !c->visible())
                continue;
            const RECT& r = c->rect;
            if (x < r.left || x >= r.right || y < r.top || y >= r.bottom)
                continue;
            // A group box's frame takes no clicks: what is inside it does.
            if (equal_nocase(c->class_name, "BUTTON") && (c->style & 0x0F) == BS_GROUPBOX)
                continue;
            *cx = x - r.left;
            *cy = y - r.top;
            if (!c->children.empty())
                if (HWND deeper = child_at(*c, *cx, *cy, cx, cy))
                    return deeper;
            return c->hwnd;
        }
        return 0;
    }

    static bool in(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

    void on_press(const XButtonEvent& e)
    {
        auto& s = State::get();
        auto& loop = EventLoop::current();
        if (e.window == m_popup.xw) {
            if (e.button == Button1)
                for (const auto& spot : m_popup_items)
                    if (in(spot.rect, e.x, e.y))
                        return menu_click_item(spot.bar, spot.item);
            return;
        }
        HWND top = hwnd_of(e.window);
        Window* w = s.window(top);
        if (!w)
            return;
        if (e.button != Button1 && e.button != Button4 && e.button != Button5)
            return;
        if (HWND box = s.peer_box(); box && box != top) {
            // Another program's box waits for an answer: nothing else takes the mouse.
            beep();
            return;
        }
        if (e.button == Button1) {
            const MenuSpot* bar_spot = nullptr;
            Top& t = m_tops[top];
            for (const auto& spot : t.bar)
                if (in(spot.rect, e.x, e.y))
                    bar_spot = &spot;
            if (s.m_menu.bar >= 0) {
                // While the menu is in use a click picks a menu, or leaves the menu.
                menu_click_item(bar_spot && s.m_menu.hwnd == top ? bar_spot->bar : -1, -1);
                return;
            }
            if (bar_spot) {
                if (!IsWindowEnabled(top)) {
                    beep();
                    return;
                }
                int bar = bar_spot->bar;
                post_closure(top, [top, bar] { track_menu(top, 0, bar); });
                loop.wake();
                return;
            }
        }
        if (!IsWindowEnabled(top)) {
            beep(); // a modal dialog is up: its owner takes no clicks
            return;
        }
        if (s.active() != top)
            s.set_active(top);
        int oy = (w->menu && w->kind == Kind::Window) ? m_p->menu_height() : 0;
        int cx = 0, cy = 0;
        HWND hit = child_at(*w, e.x, e.y - oy, &cx, &cy);
        Window* c = s.window(hit);
        if (!c)
            return;
        if (e.button == Button4 || e.button == Button5) {
            // The wheel scrolls what is under the pointer, three lines a notch.
            for (int i = 0; i < 3; ++i)
                s.post(hit, WM_VSCROLL, e.button == Button4 ? 0 : 1, 0);
            loop.wake();
            return;
        }
        if (auto parts = m_p->scroll_parts(*c); parts && in(parts->bar, cx, cy)) {
            int code = in(parts->up, cx, cy) ? 0 : in(parts->down, cx, cy) ? 1 : -1;
            if (code < 0 && parts->thumb.bottom > parts->thumb.top) {
                if (in(parts->thumb, cx, cy)) {
                    m_thumb = Thumb{hit, cy - parts->thumb.top};
                    return;
                }
                code = cy < parts->thumb.top ? 2 : 3;
            }
            if (code >= 0)
                s.post(hit, WM_VSCROLL, WPARAM(code), 0);
            loop.wake();
            return;
        }
        bool dbl = m_clicks.is_double(e);
        m_capture = hit;
        s.post(hit, dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, kLeftButton, point_for(*c, cx, cy));
        loop.wake();
    }

    // What a click at (x, y) of a control tells it: an edit field counts in characters of its
    // average width from its scroll position, so the point is moved onto the character drawn there.
    LPARAM point_for(const Window& c, int x, int y)
    {
        if (equal_nocase(c.class_name, "EDIT") && !(c.style & ES_MULTILINE)) {
            int index = m_p->edit_index_at(c, x);
            x = (index - c.ctl.scroll_x) * m_p->char_width();
        }
        return MAKELPARAM(WORD(short(x)), WORD(short(y)));
    }

    // The point of a window's X event in control `hwnd`'s coordinates.
    bool to_control(HWND hwnd, ::Window xw, int x, int y, int* cx, int* cy)
    {
        auto& s = State::get();
        HWND top = s.top_level(hwnd);
        auto it = m_tops.find(top);
        Window* w = s.window(top);
        if (it == m_tops.end() || it->second.xw != xw || !w)
            return false;
        int ox = 0, oy = (w->menu && w->kind == Kind::Window) ? m_p->menu_height() : 0;
        for (Window* c = s.window(hwnd); c && c->is_child(); c = s.window(c->parent)) {
            ox += c->rect.left;
            oy += c->rect.top;
        }
        *cx = x - ox;
        *cy = y - oy;
        return true;
    }

    void on_release(const XButtonEvent& e)
    {
        auto& s = State::get();
        if (e.button != Button1)
            return;
        m_thumb = Thumb{};
        HWND hwnd = std::exchange(m_capture, 0);
        Window* c = s.window(hwnd);
        int cx = 0, cy = 0;
        if (!c || !to_control(hwnd, e.window, e.x, e.y, &cx, &cy))
            return;
        s.post(hwnd, WM_LBUTTONUP, 0, point_for(*c, cx, cy));
        EventLoop::current().wake();
    }

    void on_motion(const XMotionEvent& e)
    {
        auto& s = State::get();
        int cx = 0, cy = 0;
        if (m_thumb.hwnd) {
            // Dragging a scroll bar's thumb moves the first line shown with it.
            Window* c = s.window(m_thumb.hwnd);
            auto parts = c ? m_p->scroll_parts(*c) : std::nullopt;
            if (!parts || !to_control(m_thumb.hwnd, e.window, e.x, e.y, &cx, &cy))
                return;
            int track = parts->down.top - parts->up.bottom - (parts->thumb.bottom - parts->thumb.top);
            bool list = equal_nocase(c->class_name, "LISTBOX");
            int rows = std::max(1, (c->rect.bottom - c->rect.top - 2) / m_p->char_height());
            int total = list ? int(c->ctl.items.size()) : int(edit_lines(*c).size());
            int max_first = std::max(0, total - rows);
            int first = track > 0 ? std::clamp((cy - m_thumb.grab - parts->up.bottom) * max_first / track, 0, max_first) : 0;
            HWND h = m_thumb.hwnd;
            if (list) {
                post_closure(h, [h, first] { SendMessage(h, LB_SETTOPINDEX, WPARAM(first), 0); });
            } else {
                int delta = first - c->ctl.scroll_y;
                for (int i = 0; i < std::abs(delta); ++i)
                    s.post(h, WM_VSCROLL, delta < 0 ? 0 : 1, 0);
            }
            EventLoop::current().wake();
            return;
        }
        Window* c = s.window(m_capture);
        if (!c || !equal_nocase(c->class_name, "EDIT") || !to_control(m_capture, e.window, e.x, e.y, &cx, &cy))
            return;
        // Only the latest position counts while the queue catches up.
        s.post(m_capture, WM_MOUSEMOVE, kLeftButton, point_for(*c, cx, cy));
        EventLoop::current().wake();
    }

    struct Thumb {
        HWND hwnd = 0;
        int grab = 0;
    };

    x11::Connection m_c;
    std::unique_ptr<x11::Painter> m_p;
    Metrics m_metrics;
    std::map<HWND, Top> m_tops;
    Top m_popup;
    std::vector<MenuSpot> m_popup_items;
    std::pair<HWND, int> m_popup_key{0, -1};
    x11::ClickCounter m_clicks;
    HWND m_capture = 0;
    Thumb m_thumb;
    ::Window m_focus_xw = 0;
    std::atomic<bool> m_closing{false};
    Cursor m_watch_cursor = 0;
    uint64_t m_blink = 0; // the caret's blink timer, while a field with a caret has the focus
    UINT m_blink_period = 0;
    bool m_caret_on = true;
    std::tuple<HWND, int, int, int> m_caret_where{}; // the field, its caret and selection
    std::unique_ptr<BusyWatch> m_busy;
    bool m_alt_alone = false;
    bool m_dirty = false;
};

} // namespace

bool x11_built() { return true; }

std::unique_ptr<Backend> make_x11_backend()
{
    auto backend = std::make_unique<X11Backend>();
    if (!backend->start())
        return nullptr;
    return backend;
}

} // namespace win16::user
