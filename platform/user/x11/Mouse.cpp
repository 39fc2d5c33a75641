// Clicks, double-clicks, drags and wheels: on the menu bar and its popup, on controls, and on
// the scroll bars' arrows and thumbs.
#include "X11Backend.h"

#include "../Menu.h"

#include "win16/core/EventLoop.h"

#include <algorithm>
#include <cstdlib>

namespace win16::user {

namespace {

constexpr WPARAM kLeftButton = 0x0001; // MK_LBUTTON

bool in(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

} // namespace

// The deepest visible child of `parent` at (x, y) of its client area, and that point in
// the child's own client coordinates.
HWND X11Backend::child_at(Window& parent, int x, int y, int* cx, int* cy)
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

void X11Backend::on_press(const XButtonEvent& e)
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
LPARAM X11Backend::point_for(const Window& c, int x, int y)
{
    if (equal_nocase(c.class_name, "EDIT") && !(c.style & ES_MULTILINE)) {
        int index = m_p->edit_index_at(c, x);
        x = (index - c.ctl.scroll_x) * m_p->char_width();
    }
    return MAKELPARAM(WORD(short(x)), WORD(short(y)));
}

// The point of a window's X event in control `hwnd`'s coordinates.
bool X11Backend::to_control(HWND hwnd, ::Window xw, int x, int y, int* cx, int* cy)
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

void X11Backend::on_release(const XButtonEvent& e)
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

void X11Backend::on_motion(const XMotionEvent& e)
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

} // namespace win16::user
