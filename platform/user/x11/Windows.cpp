// The X windows that show USER's top-level windows, kept in step with them at each sync: made,
// titled, given their icon, painted through the back buffer, focused, and let go of.
#include "X11Backend.h"

#include "win16/core/EventLoop.h"
#include "win16/resource/Program.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <unistd.h>

namespace win16::user {

::Window X11Backend::make_window(Window& w)
{
    ::Display* d = m_c.display();
    XSetWindowAttributes a{};
    a.background_pixel = WhitePixel(d, m_c.screen());
    // Keeps the old pixels in the top left corner through a resize; by default the server may
    // discard them, and the window would flash its background until the next copy.
    a.bit_gravity = NorthWestGravity;
    a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   Button1MotionMask | StructureNotifyMask | FocusChangeMask;
    // X refuses a window with a zero side, so an empty rectangle still gets one pixel. sync clamps
    // in the same way, so both agree on the size.
    int width = std::max<int>(1, w.rect.right - w.rect.left), height = std::max<int>(1, w.rect.bottom - w.rect.top);
    ::Window xw = XCreateWindow(d, m_c.root(), w.rect.left, w.rect.top, unsigned(width), unsigned(height), 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWBitGravity | CWEventMask, &a);
    // With this protocol set, the window manager sends a message when the user closes the window
    // instead of cutting the connection.
    Atom del = m_c.atom("WM_DELETE_WINDOW");
    XSetWMProtocols(d, xw, &del, 1);
    std::string res_name = program_name();
    XClassHint cls{res_name.data(), const_cast<char*>(w.class_name.c_str())};
    XSetClassHint(d, xw, &cls);
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, hence
    // the type.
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
    // Equal minimum and maximum sizes tell the window manager not to offer resizing.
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
    // Writing the state property directly works only while the window is unmapped, as it is here;
    // the window manager reads it when the window is mapped.
    if (w.modal || (w.box && w.box->peer_pid)) {
        Atom modal = m_c.atom("_NET_WM_STATE_MODAL");
        XChangeProperty(d, xw, m_c.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&modal), 1);
    }
    return xw;
}

void X11Backend::set_title(Top& t, const std::string& ansi)
{
    ::Display* d = m_c.display();
    t.title = ansi;
    std::string utf8 = ansi_to_utf8(ansi);
    XChangeProperty(d, t.xw, m_c.atom("_NET_WM_NAME"), m_c.atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), int(utf8.size()));
    XChangeProperty(d, t.xw, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ansi.data()), int(ansi.size()));
}

void X11Backend::set_icon(Top& t, HICON icon)
{
    // Recorded before the pixels are looked at, so a handle without an image is not tried again at
    // each sync.
    t.icon = icon;
    const x11::Image& img = m_p->icon_image(icon);
    if (!img.width)
        return;
    // _NET_WM_ICON: width, height, then ARGB pixels, each in a long as Xlib wants 32-bit data.
    std::vector<long> data{img.width, img.height};
    // The length passed below counts longs, not bytes: a 32 by 32 icon makes 2 + 1024 = 1026.
    for (uint32_t p : img.argb)
        data.push_back(long(p));
    XChangeProperty(m_c.display(), t.xw, m_c.atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
}

// Walks from the window up its chain of owners and takes the first class icon found, so a dialog
// whose class has none shows its owner's. Returns 0 when the chain has none.
HICON X11Backend::icon_of(Window& w)
{
    auto& s = State::get();
    for (Window* o = &w; o; o = o->owner ? s.window(o->owner) : nullptr)
        if (o->cls && o->cls->wc.hIcon)
            return o->cls->wc.hIcon;
    return 0;
}

// Frees the X side and empties the entry, but leaves it in m_tops; the caller erases it and clears
// m_focus_xw beforehand if it names this window.
void X11Backend::forget(Top& t)
{
    if (t.back)
        XFreePixmap(m_c.display(), t.back);
    if (t.xw)
        XDestroyWindow(m_c.display(), t.xw);
    t = Top{};
}

// Holds the connection's lock throughout, so the helpers called from here run under it. Windows
// that are gone or hidden are dropped first, then the visible ones are made or updated and
// painted. The popup comes after that because its position is read from the bar rectangles noted
// by the painting.
void X11Backend::sync()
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
            // Otherwise sync_focus could compare against the id of a destroyed window.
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
        // A window seen for the first time gets an empty entry here. Its zero id and zero size
        // then make the steps below create the window and the back buffer.
        Top& t = m_tops[h];
        int width = std::max<int>(1, w->rect.right - w->rect.left);
        int height = std::max<int>(1, w->rect.bottom - w->rect.top);
        if (!t.xw)
            t.xw = make_window(*w);
        // An empty stored title may mean that none was ever set, so the property is written in
        // that case even when the text is empty too.
        if (t.title != w->text || t.title.empty())
            set_title(t, w->text);
        if (HICON icon = icon_of(*w); icon != t.icon)
            set_icon(t, icon);
        ::Window owner = 0;
        // An owner that has no entry in m_tops yet counts as 0; a later sync finds it, sees the
        // difference and sets the hint.
        if (w->owner)
            if (auto o = m_tops.find(w->owner); o != m_tops.end())
                owner = o->second.xw;
        if (owner != t.transient_for) {
            t.transient_for = owner;
            if (owner)
                XSetTransientForHint(d, t.xw, owner);
        }
        // A pixmap can't change size, so it is replaced, and its contents are undefined until the
        // paint below. On the first pass the resize is skipped because make_window already used
        // this size.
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
void X11Backend::sync_caret_blink()
{
    auto& s = State::get();
    Window* f = s.window(s.focus());
    bool blinks = f && equal_nocase(f->class_name, "EDIT") && !(f->style & ES_MULTILINE) &&
                  !(f->style & ES_READONLY) && f->visible() && m_tops.count(s.top_level(f->hwnd));
    auto& loop = EventLoop::current();
    // All zeros when nothing blinks, so losing the focus counts as a move as well. Typing one
    // character takes the caret from 4 to 5: the tuple differs, the timer is dropped, and a new
    // one starts with a full shown phase.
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
        // A repaint is requested only if the caret was hidden; doing it regardless would ask for
        // another one at every sync without a blinking caret.
        if (!m_caret_on) {
            m_caret_on = true;
            m_p->set_caret_shown(true);
            changed();
        }
    }
    if (blinks && !m_blink) {
        m_blink_period = period;
        // The timer repeats and only flips the phase and asks for a repaint. It stays in place
        // across syncs until the caret moves, stops blinking or the period changes.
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
void X11Backend::sync_focus()
{
    auto& s = State::get();
    // A peer box, when there is one, takes the focus ahead of the active window.
    HWND want = s.peer_box() ? s.peer_box() : s.active();
    auto it = m_tops.find(want);
    // X answers a focus request for a window that is not viewable with an error, so the request
    // waits for a later sync.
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

} // namespace win16::user
