// The terminal's keyboard and mouse, and its resizes, as events for the view: keys as virtual
// keys with the character they make and the modifiers, mouse clicks at a cell.
#pragma once

#include <vector>

namespace win16::user::tty {

struct InputEvent {
    enum class Type { Key, Click, DoubleClick, WheelUp, WheelDown, Resize } type = Type::Key;
    int vk = 0;     // virtual key (VK_*), 0 for a character without one
    int ch = 0;     // the ANSI character the key makes, 0 for none
    bool ctrl = false, shift = false, alt = false;
    int row = 0, col = 0;
};

class Charset;

// Everything the terminal has delivered so far (never blocks); typed characters arrive in the
// terminal's `charset` and leave as Windows-1252.
std::vector<InputEvent> read_input(const Charset& charset);

} // namespace win16::user::tty
