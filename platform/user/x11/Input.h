// X keyboard events as Windows keys: the virtual key, the Windows-1252 character it types and
// the modifiers; and what makes two clicks a double click.
#pragma once

#include <X11/Xlib.h>

#include <optional>

namespace win16::user::x11 {

struct Key {
    int vk = 0; // VK_*
    int ch = 0; // the ANSI character typed, 0 for none
    bool ctrl = false, shift = false, alt = false;
};

// Null for keys with no Windows meaning (a modifier pressed alone but for Alt, which opens
// the menu bar).
std::optional<Key> map_key(XKeyEvent& e);

// Tells double clicks from two clicks: the second press of the same button in the same
// window within the double-click time and a few pixels of the first.
class ClickCounter final {
public:
    bool is_double(const XButtonEvent& e);

private:
    ::Window m_window = 0;
    unsigned m_button = 0;
    Time m_time = 0;
    int m_x = 0, m_y = 0;
    bool m_armed = false;
};

} // namespace win16::user::x11
