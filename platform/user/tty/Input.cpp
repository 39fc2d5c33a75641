#include "Input.h"

#include "../Backend.h"

#include "windows.h"

#include <cctype>
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <string>

namespace win16::user::tty {

namespace {

InputEvent key(int vk, int ch = 0, bool ctrl = false, bool shift = false, bool alt = false)
{
    InputEvent e;
    e.vk = vk;
    e.ch = ch;
    e.ctrl = ctrl;
    e.shift = shift;
    e.alt = alt;
    return e;
}

// A character typed: its virtual key is its letter or digit.
InputEvent character(int ch, bool alt)
{
    if (ch == '\r' || ch == '\n')
        return key(VK_RETURN, '\r', false, false, alt);
    if (ch == '\t')
        return key(VK_TAB, '\t', false, false, alt);
    if (ch == 127 || ch == 8)
        return key(VK_BACK, 8, false, false, alt);
    if (ch == 27)
        return key(VK_ESCAPE, 27, false, false, alt);
    if (ch >= 1 && ch <= 26)
        return key('A' + ch - 1, ch, true, false, alt); // Ctrl+letter
    if (ch == 0)
        return key(VK_SPACE, ' ', true, false, alt);
    int vk = 0;
    if (std::isalpha(ch))
        vk = std::toupper(ch);
    else if (std::isdigit(ch))
        vk = ch;
    else if (ch == ' ')
        vk = VK_SPACE;
    bool shift = std::isupper(ch) != 0;
    if (alt)
        return key(vk, std::tolower(ch), false, shift, true);
    return key(vk, ch, false, shift, false);
}

bool special(int c, InputEvent* out)
{
    struct Map {
        int curses;
        int vk;
        int ch;
        bool shift;
    } const map[] = {
        {KEY_UP, VK_UP, 0, false}, {KEY_DOWN, VK_DOWN, 0, false}, {KEY_LEFT, VK_LEFT, 0, false},
        {KEY_RIGHT, VK_RIGHT, 0, false}, {KEY_HOME, VK_HOME, 0, false}, {KEY_END, VK_END, 0, false},
        {KEY_PPAGE, VK_PRIOR, 0, false}, {KEY_NPAGE, VK_NEXT, 0, false}, {KEY_DC, VK_DELETE, 0, false},
        {KEY_IC, VK_INSERT, 0, false}, {KEY_BACKSPACE, VK_BACK, 8, false}, {KEY_ENTER, VK_RETURN, '\r', false},
        {KEY_BTAB, VK_TAB, '\t', true}, {KEY_SLEFT, VK_LEFT, 0, true}, {KEY_SRIGHT, VK_RIGHT, 0, true},
        {KEY_SHOME, VK_HOME, 0, true}, {KEY_SEND, VK_END, 0, true},
    };
    for (const auto& m : map)
        if (c == m.curses) {
            *out = key(m.vk, m.ch, false, m.shift);
            return true;
        }
    if (c >= KEY_F(1) && c <= KEY_F(12)) {
        *out = key(VK_F1 + (c - KEY_F(1)));
        return true;
    }
    if (c >= KEY_F(13) && c <= KEY_F(24)) { // Shift+F1..F12 on most terminals
        *out = key(VK_F1 + (c - KEY_F(13)), 0, false, true);
        return true;
    }
    return false;
}

} // namespace

std::vector<InputEvent> read_input()
{
    std::vector<InputEvent> events;
    for (;;) {
        int c = ::getch();
        if (c == ERR)
            break;
        InputEvent e;
        if (c == KEY_RESIZE) {
            e.type = InputEvent::Type::Resize;
            events.push_back(e);
            continue;
        }
        if (c == KEY_MOUSE) {
            MEVENT m;
            if (::getmouse(&m) != OK)
                continue;
            e.row = m.y;
            e.col = m.x;
            if (m.bstate & (BUTTON1_DOUBLE_CLICKED | BUTTON1_TRIPLE_CLICKED))
                e.type = InputEvent::Type::DoubleClick;
            else if (m.bstate & (BUTTON1_CLICKED | BUTTON1_RELEASED))
                e.type = InputEvent::Type::Click;
            else if (m.bstate & BUTTON4_PRESSED)
                e.type = InputEvent::Type::WheelUp;
#ifdef BUTTON5_PRESSED
            else if (m.bstate & BUTTON5_PRESSED)
                e.type = InputEvent::Type::WheelDown;
#endif
            else
                continue;
            events.push_back(e);
            continue;
        }
        if (c == 27) {
            // Escape alone, or Alt with the key that follows it at once.
            int next = ::getch();
            if (next == ERR) {
                events.push_back(key(VK_ESCAPE, 27));
                continue;
            }
            if (special(next, &e)) {
                e.alt = true;
                events.push_back(e);
                continue;
            }
            if (next < 0x20 || next == 127) {
                // Escape, then a control key typed right after it (not Alt with it).
                events.push_back(key(VK_ESCAPE, 27));
                events.push_back(character(next, false));
                continue;
            }
            if (next < 256) {
                events.push_back(character(next, true));
                continue;
            }
            events.push_back(key(VK_ESCAPE, 27));
            continue;
        }
        if (special(c, &e)) {
            events.push_back(e);
            continue;
        }
        if (c < 256) {
            // UTF-8 from the terminal becomes one ANSI character.
            if (c >= 0xC0) {
                std::string seq(1, char(c));
                int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
                for (int i = 0; i < more; ++i) {
                    int n = ::getch();
                    if (n == ERR || n >= 256)
                        break;
                    seq += char(n);
                }
                std::string ansi = utf8_to_ansi(seq);
                if (!ansi.empty())
                    events.push_back(key(0, static_cast<unsigned char>(ansi[0])));
                continue;
            }
            events.push_back(character(c, false));
        }
    }
    return events;
}

} // namespace win16::user::tty
