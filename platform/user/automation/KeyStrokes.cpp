/*
 * Translates key names into virtual keys and characters, and delivers them to a window as key
 * messages. parse_key peels off modifiers and then tries named keys, function keys and single
 * characters in turn. queue_key posts a closure that picks the target window only when it runs,
 * then puts a key-down and key-up pair at the front of the shared message queue.
 */
#include "KeyStrokes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace win16::user::automation {

std::optional<KeyStroke> parse_key(const std::string& spec)
{
    KeyStroke k;
    std::string rest = spec;
    for (;;) {
        // A '+' at the start or end is not a separator, so "shift++" leaves "+" as the key itself.
        auto plus = rest.find('+');
        if (plus == std::string::npos || plus == 0 || plus + 1 == rest.size())
            break;
        std::string mod = rest.substr(0, plus);
        std::transform(mod.begin(), mod.end(), mod.begin(), ::tolower);
        if (mod == "ctrl" || mod == "control")
            k.ctrl = true;
        else if (mod == "shift")
            k.shift = true;
        else if (mod == "alt")
            k.alt = true;
        else
            return std::nullopt;
        rest = rest.substr(plus + 1);
    }
    std::string name = rest;
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    struct Named {
        const char* name;
        WORD vk;
        int ch;
    } const named[] = {
        {"tab", VK_TAB, '\t'}, {"enter", VK_RETURN, '\r'}, {"return", VK_RETURN, '\r'},
        {"esc", VK_ESCAPE, 27}, {"escape", VK_ESCAPE, 27}, {"space", VK_SPACE, ' '},
        {"backspace", VK_BACK, 8}, {"back", VK_BACK, 8}, {"delete", VK_DELETE, 0}, {"del", VK_DELETE, 0},
        {"insert", VK_INSERT, 0}, {"home", VK_HOME, 0}, {"end", VK_END, 0}, {"pgup", VK_PRIOR, 0},
        {"pageup", VK_PRIOR, 0}, {"pgdn", VK_NEXT, 0}, {"pagedown", VK_NEXT, 0}, {"up", VK_UP, 0},
        {"down", VK_DOWN, 0}, {"left", VK_LEFT, 0}, {"right", VK_RIGHT, 0},
    };
    for (const auto& n : named)
        if (name == n.name) {
            k.vk = n.vk;
            k.ch = n.ch;
            return k;
        }
    if (name.size() >= 2 && name[0] == 'f' && std::isdigit(static_cast<unsigned char>(name[1]))) {
        int n = std::atoi(name.c_str() + 1);
        // Comparing with the rebuilt name rejects "f01" and "f1x"; "f10" gives VK_F1 + 9.
        if (n >= 1 && n <= 12 && name == "f" + std::to_string(n)) {
            k.vk = WORD(VK_F1 + n - 1);
            return k;
        }
    }
    if (rest.size() == 1) {
        unsigned char c = static_cast<unsigned char>(rest[0]);
        if (std::isalnum(c)) {
            k.vk = WORD(std::toupper(c));
            // Ctrl with a letter yields its control character: ctrl+s is 'S' - 'A' + 1 = 19. The
            // virtual key stays 'S'.
            if (k.ctrl && std::isalpha(c))
                k.ch = std::toupper(c) - 'A' + 1;
            else
                k.ch = k.shift ? std::toupper(c) : c;
            return k;
        }
        // Punctuation is passed as a bare character with vk 0, so it is refused together with Ctrl
        // or Alt.
        if (!k.ctrl && !k.alt && std::isprint(c)) {
            k.ch = c;
            return k;
        }
    }
    return std::nullopt;
}

void queue_key(HWND top, KeyStroke k)
{
    post_closure(top, [top, k] {
        auto& s = State::get();
        if (!s.window(top))
            return;
        HWND target = s.focus();
        // If the focus lies in another top-level window, this one is activated first; the window
        // itself takes the key when no focus results.
        if (!target || s.top_level(target) != top) {
            s.set_active(top);
            target = s.focus() ? s.focus() : top;
        }
        UINT down = k.alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
        UINT up = k.alt ? WM_SYSKEYUP : WM_KEYUP;
        LPARAM lp = key_lparam(k.ch, k.ctrl, k.shift, k.alt);
        MSG m{};
        m.hwnd = target;
        m.message = up;
        m.wParam = k.vk;
        // Bits 31 and 30 mark a key being released that was down before, as in a real key-up
        // message.
        m.lParam = lp | (LPARAM(1) << 31) | (LPARAM(1) << 30);
        // Both go to the front of the queue, so the key-up is pushed first and the key-down ends
        // up ahead of it.
        s.m_queue.push_front(m);
        m.message = down;
        m.lParam = lp;
        s.m_queue.push_front(m);
    });
}

} // namespace win16::user::automation
