// A top-level window's status text (not in Windows): a program's one line about what it is
// doing, which the terminal shows in its status line and automation reports.
#include "Window.h"

using namespace win16::user;

void SetStatusText(HWND hWnd, LPCSTR lpszText)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w || w->is_child())
        return;
    std::string text = lpszText ? lpszText : "";
    if (w->status == text)
        return;
    w->status = std::move(text);
    s.changed();
}
