// The open menu's popup: an override-redirect window of its own under its item on the bar.
#include "X11Backend.h"

#include "../Menu.h"

namespace win16::user {

// Can be called with no popup open, since zero ids skip the X calls. The key goes back to bar -1,
// which sync_popup never compares because it returns early for a negative bar, so the next open
// menu gets a new window.
void X11Backend::close_popup()
{
    if (m_popup.back)
        XFreePixmap(m_c.display(), m_popup.back);
    if (m_popup.xw)
        XDestroyWindow(m_c.display(), m_popup.xw);
    m_popup = Top{};
    m_popup_items.clear();
    m_popup_key = {0, -1};
}

void X11Backend::sync_popup()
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
    // The window is rebuilt only when another window or bar item is open; moving the highlight
    // within one popup just repaints the existing buffer below.
    if (m_popup_key != std::pair<HWND, int>{t.hwnd, t.bar}) {
        close_popup();
        RECT spot{};
        for (const auto& b : top->second.bar)
            if (b.bar == t.bar)
                spot = b.rect;
        int rx = 0, ry = 0;
        ::Window child = 0;
        // The popup is a child of the root, so the item's lower left corner is converted to root
        // coordinates: with the top-level window at 100,50 and the corner at 8,22 it opens at
        // 108,72.
        XTranslateCoordinates(d, top->second.xw, m_c.root(), spot.left, spot.bottom, &rx, &ry, &child);
        XSetWindowAttributes a{};
        // Override-redirect keeps the window manager from framing the popup or moving it from
        // under its item.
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

} // namespace win16::user
