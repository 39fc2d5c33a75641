// The BUTTON class: push buttons, default push buttons, check boxes and radio buttons.
#include "Window.h"

using namespace win16::user;

namespace {

DWORD type_of(const Window& w) { return w.style & 0x0F; }

bool is_push(const Window& w) { return type_of(w) == BS_PUSHBUTTON || type_of(w) == BS_DEFPUSHBUTTON; }

} // namespace

namespace win16::user {

// Does what a click does to the button's state and tells the parent. Returns an empty string when
// the click was taken, else the reason it was refused.
std::string click_button(HWND hwnd)
{
    auto& s = State::get();
    Window* w = s.window(hwnd);
    if (!w)
        return "no such button";
    if (!w->enabled())
        return "the button is disabled";
    if (type_of(*w) != BS_GROUPBOX && (w->style & WS_TABSTOP || is_push(*w)))
        s.set_focus(hwnd); // a click moves the focus, as the mouse does
    // Moving the focus can run program code that destroys the button, so it is looked up again.
    w = s.window(hwnd);
    if (!w)
        return {};
    switch (type_of(*w)) {
    case BS_AUTOCHECKBOX:
        w->ctl.checked = w->ctl.checked ? 0 : 1;
        break;
    case BS_AUTO3STATE:
        // Goes round 0, 1, 2 and back to 0.
        w->ctl.checked = (w->ctl.checked + 1) % 3;
        break;
    case BS_AUTORADIOBUTTON:
        if (Window* parent = s.window(w->parent))
            for (HWND sib : parent->children)
                if (Window* o = s.window(sib); o && equal_nocase(o->class_name, "BUTTON") &&
                                               type_of(*o) == BS_AUTORADIOBUTTON)
                    o->ctl.checked = 0;
        // The loop above cleared this button as well, so its own mark is set after it.
        w->ctl.checked = 1;
        break;
    default:
        break;
    }
    // The new state is in place before the parent hears of it, so a handler that asks for the
    // check gets the new one. Nothing uses `w` after the notification, which may destroy it.
    s.changed();
    notify_parent(*w, BN_CLICKED);
    return {};
}

} // namespace win16::user

LRESULT win16::user::ButtonProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    switch (msg) {
    case WM_GETDLGCODE:
        if (type_of(*w) == BS_DEFPUSHBUTTON)
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type_of(*w) == BS_PUSHBUTTON)
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        if (type_of(*w) == BS_RADIOBUTTON || type_of(*w) == BS_AUTORADIOBUTTON)
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        if (type_of(*w) == BS_GROUPBOX)
            return DLGC_STATIC;
        return DLGC_BUTTON;
    case BM_GETCHECK:
        return w->ctl.checked;
    case BM_SETCHECK:
        // Values over 2 count as checked: 5 is stored as 1.
        w->ctl.checked = UINT(wParam) > 2 ? 1 : UINT(wParam);
        s.changed();
        return 0;
    case BM_GETSTATE:
        // The check is in the low two bits; a checked, pushed button with the focus gives 1 + 4 +
        // 8 = 13.
        return w->ctl.checked | (w->ctl.pushed ? 4 : 0) | (s.focus() == hWnd ? 8 : 0);
    case BM_SETSTATE:
        w->ctl.pushed = wParam != 0;
        s.changed();
        return 0;
    case BM_SETSTYLE:
        // Only the low word, the button's own styles, is replaced; the WS_ bits above it, such as
        // WS_TABSTOP, stay.
        w->style = (w->style & ~0xFFFFu) | (DWORD(wParam) & 0xFFFF);
        s.changed();
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_SPACE) {
            w->ctl.pushed = true;
            s.changed();
        }
        return 0;
    case WM_KEYUP:
        // Space clicks on release, and only if it went down on this button. `pushed` is cleared
        // first because the click may destroy the window.
        if (wParam == VK_SPACE && w->ctl.pushed) {
            w->ctl.pushed = false;
            click_button(hWnd);
        }
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (w->enabled()) {
            w->ctl.pushed = true;
            s.changed();
        }
        return 0;
    case WM_LBUTTONUP:
        if (w->ctl.pushed) {
            w->ctl.pushed = false;
            click_button(hWnd);
        }
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
        s.changed();
        return 0;
    default:
        return DefWindowProc(hWnd, msg, wParam, lParam);
    }
}
