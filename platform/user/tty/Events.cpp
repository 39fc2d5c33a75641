// The terminal's keys, clicks and resizes as the program's queue messages.
#include "TtyBackend.h"

#include "../Menu.h"

#include <algorithm>

namespace win16::user {

// Handles one batch of input in the order it was read. The default branch takes clicks and wheel
// turns alike, and on_mouse tells them apart by e.type.
void TtyBackend::on_input()
{
    for (const auto& e : tty::read_input(m_screen.charset())) {
        switch (e.type) {
        case InputEvent::Type::Resize:
            resized();
            break;
        case InputEvent::Type::Key:
            on_key(e);
            break;
        default:
            on_mouse(e);
            break;
        }
    }
}

// refresh_size runs before screen() is asked for the area that the windows are then fitted to, and
// changed() comes last, once they stand in their new places.
void TtyBackend::resized()
{
    m_screen.refresh_size();
    auto& s = State::get();
    auto area = *screen();
    for (HWND h : s.top_levels()) {
        Window* w = s.window(h);
        if (!w)
            continue;
        // A captioned window that is not a popup fills the screen, so it follows the terminal both
        // when it grows and when it shrinks.
        if (w->kind == Kind::Window && (w->style & WS_CAPTION) && !(w->style & WS_POPUP)) {
            SetWindowPos(h, 0, 0, 0, area.right, area.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
        } else {
            // Bring a dialog or box back onto a smaller screen, and centre again one that
            // had to be fitted to a screen that has grown since (and every box, which is
            // centred by design).
            int cx = w->rect.right - w->rect.left, cy = w->rect.bottom - w->rect.top;
            // erase() stands to the left of the || so that it runs for a message box too, and the
            // handle leaves m_refit before the window is centred again.
            bool refit = m_refit.erase(h) > 0 || w->kind == Kind::MessageBox;
            // Centring rounds down to whole cells: in an area 640 wide, a box 300 wide with cells
            // 8 wide would get 170, which becomes 168. The max() keeps the top left corner on the
            // screen when the box is larger than the area.
            if (refit || w->rect.right > area.right || w->rect.bottom > area.bottom)
                SetWindowPos(h, 0, std::max(0, (area.right - cx) / 2 / kCellWidth * kCellWidth),
                             std::max(0, (area.bottom - cy) / 2 / kCellHeight * kCellHeight), 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    changed();
}

void TtyBackend::on_key(const InputEvent& e)
{
    post_typed_key(e.vk, e.ch, e.ctrl, e.shift, e.alt);
}

void TtyBackend::on_mouse(const InputEvent& e)
{
    auto& s = State::get();
    if (HWND box = s.peer_box(); box && top_under(e.row, e.col) != box) {
        // Another program's box is waiting for an answer: nothing else takes the mouse.
        if (e.type == InputEvent::Type::Click || e.type == InputEvent::Type::DoubleClick)
            m_screen.beep();
        return;
    }
    if (e.type == InputEvent::Type::Click || e.type == InputEvent::Type::DoubleClick) {
        // Searched from the back, so that where regions overlap the one added last gets the click.
        for (auto it = m_menu_regions.rbegin(); it != m_menu_regions.rend(); ++it) {
            if (!it->cells.contains(e.row, e.col))
                continue;
            if (s.m_menu.bar >= 0) {
                menu_click_item(it->bar, it->item);
                return;
            }
            HWND top = s.top_level(window_at(e.row, e.col));
            if (!top || !IsWindowEnabled(top)) {
                m_screen.beep();
                return;
            }
            int bar = it->bar;
            // Tracking the menu is posted to the window rather than run here. The handle and the
            // bar index are captured by value, so the closure needs no entry of m_menu_regions
            // later.
            post_closure(top, [top, bar] { track_menu(top, 0, bar); });
            EventLoop::current().wake();
            return;
        }
        // A click outside an open menu is passed to the menu as -1, -1 and goes no further: the
        // window beneath does not get it.
        if (s.m_menu.bar >= 0) {
            menu_click_item(-1, -1);
            return;
        }
        for (auto it = m_close_boxes.rbegin(); it != m_close_boxes.rend(); ++it)
            if (it->cells.contains(e.row, e.col)) {
                // Another window covers the close box at this cell, so the click falls through to
                // the ordinary handling below.
                if (top_under(e.row, e.col) != it->hwnd)
                    break;
                if (!IsWindowEnabled(it->hwnd)) {
                    m_screen.beep();
                    return;
                }
                s.post(it->hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
                EventLoop::current().wake();
                return;
            }
    }
    HWND hit = window_at(e.row, e.col);
    if (!hit)
        return;
    HWND top = s.top_level(hit);
    if (!IsWindowEnabled(top)) {
        m_screen.beep(); // a modal dialog is up: its owner takes no clicks
        return;
    }
    // Activation comes before the test for a hit on the top-level window itself, so such a click
    // still activates the window although no mouse message is posted for it.
    if (s.active() != top)
        s.set_active(top);
    if (hit == top)
        return;
    Cells cell{};
    // There is no break, so the last matching region wins, as it does in window_at.
    for (const auto& r : m_regions)
        if (r.hwnd == hit)
            cell = r.cells;
    // The position is relative to the control, at the top left of the clicked cell: column 12 in a
    // control that starts at column 10 gives x = 2 * kCellWidth.
    LPARAM lp = MAKELPARAM((e.col - cell.col) * kCellWidth, (e.row - cell.row) * kCellHeight);
    if (Window* w = s.window(hit); w && equal_nocase(w->class_name, "LISTBOX") && (w->style & WS_BORDER) && cell.height >= 3)
        lp = MAKELPARAM((e.col - cell.col) * kCellWidth, (e.row - cell.row) * kCellHeight);
    switch (e.type) {
    case InputEvent::Type::Click:
        s.post(hit, WM_LBUTTONDOWN, 1, lp);
        s.post(hit, WM_LBUTTONUP, 0, lp);
        break;
    case InputEvent::Type::DoubleClick:
        // The second press arrives as WM_LBUTTONDBLCLK instead of another WM_LBUTTONDOWN, the
        // order Windows uses, and each press has its release.
        s.post(hit, WM_LBUTTONDOWN, 1, lp);
        s.post(hit, WM_LBUTTONUP, 0, lp);
        s.post(hit, WM_LBUTTONDBLCLK, 1, lp);
        s.post(hit, WM_LBUTTONUP, 0, lp);
        break;
    case InputEvent::Type::WheelUp:
    case InputEvent::Type::WheelDown:
        // 0 and 1 are SB_LINEUP and SB_LINEDOWN, sent to the control under the pointer and not to
        // the one with the focus.
        s.post(hit, WM_VSCROLL, e.type == InputEvent::Type::WheelUp ? 0 : 1, 0);
        break;
    default:
        break;
    }
    EventLoop::current().wake();
}

// The deepest window drawn at a cell (the last drawn wins).
HWND TtyBackend::window_at(int row, int col)
{
    for (auto it = m_regions.rbegin(); it != m_regions.rend(); ++it)
        if (it->cells.contains(row, col))
            return it->hwnd;
    return 0;
}

HWND TtyBackend::top_under(int row, int col) { return State::get().top_level(window_at(row, col)); }

} // namespace win16::user
