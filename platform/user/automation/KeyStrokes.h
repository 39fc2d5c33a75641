// Keys as scripts name them ("ctrl+s", "F10", "text:abc"), and their delivery to a window.
#pragma once

#include "../Window.h"

#include <optional>
#include <string>

namespace win16::user::automation {

struct KeyStroke {
    WORD vk = 0;
    int ch = 0;
    bool ctrl = false, shift = false, alt = false;
};

// A key name with its modifiers, or nullopt when it names no key.
std::optional<KeyStroke> parse_key(const std::string& spec);
// Queues the key on the focus inside `top` when the queue reaches it, so that it passes through
// the program's own loop, its hooks, IsDialogMessage and TranslateAccelerator as typed keys do.
void queue_key(HWND top, KeyStroke k);

} // namespace win16::user::automation
