// What the server tells the program (exposures, mapping, configuration, the window manager's
// close) and the keys, as the queue messages the terminal's keys become too.
#include "X11Backend.h"

#include "../Menu.h"

#include "win16/core/EventLoop.h"

#include <mutex>

namespace win16::user {

HWND X11Backend::hwnd_of(::Window xw)
{
    for (auto& [h, t] : m_tops)
        if (t.xw == xw)
            return h;
    return 0;
}

void X11Backend::on_event(XEvent& e)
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

void X11Backend::repaint(::Window xw)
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

void X11Backend::on_configure(const XConfigureEvent& e)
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

void X11Backend::post_key(const x11::Key& k) { post_typed_key(k.vk, k.ch, k.ctrl, k.shift, k.alt); }

void X11Backend::on_key(XKeyEvent& e)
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

void X11Backend::on_key_release(XKeyEvent& e)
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

} // namespace win16::user
