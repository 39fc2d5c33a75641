// The STATIC class: labels (left, centred, right) and icons.
#include "Window.h"

using namespace win16::user;

// Answers a static control's messages: its icon handle lives in the window's ControlState,
// STM_SETICON returns the handle it replaces, and text and everything else fall through to
// DefWindowProc.
LRESULT win16::user::StaticProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    switch (msg) {
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case STM_SETICON: {
        HICON old = w->ctl.icon;
        w->ctl.icon = HICON(wParam);
        s.changed();
        return old;
    }
    case STM_GETICON:
        return w->ctl.icon;
    default:
        return DefWindowProc(hWnd, msg, wParam, lParam);
    }
}
