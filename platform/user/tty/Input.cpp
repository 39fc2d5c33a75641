/*
 * Turns what curses reads from the terminal into a list of input events. read_input loops on getch
 * until it reports ERR, which relies on the no-delay mode that Screen::open sets. Keys that curses
 * recognises go through special(), plain bytes through character(), and escape sequences that
 * curses left undecoded through sequence(), which reads their remaining bytes itself. Bytes beyond
 * ASCII are gathered into one character and converted by the Charset. An escape byte is the hard
 * case, since it may be the Escape key, an Alt prefix or the start of a sequence, and what can be
 * read right after it decides.
 */
#include "Input.h"

#include "Charset.h"


#include "windows.h"

#include <cctype>
#include <cstdlib>
// Has to be defined before curses.h is included: it stops the header from defining function-like
// macros with common names such as move and clear.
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
    // Return, Tab and Backspace are tested before the Ctrl+letter range because their codes lie
    // inside it: Ctrl+M (13), Ctrl+I (9) and Ctrl+H (8) cannot be told from those keys here.
    if (ch == '\r' || ch == '\n')
        return key(VK_RETURN, '\r', false, false, alt);
    if (ch == '\t')
        return key(VK_TAB, '\t', false, false, alt);
    if (ch == 127 || ch == 8)
        return key(VK_BACK, 8, false, false, alt);
    if (ch == 27)
        return key(VK_ESCAPE, 27, false, false, alt);
    // Code 3 gives 'A' + 2, so the virtual key is 'C' with ctrl set, while ch stays 3.
    if (ch >= 1 && ch <= 26)
        return key('A' + ch - 1, ch, true, false, alt); // Ctrl+letter
    // Terminals send a zero byte for Ctrl+Space.
    if (ch == 0)
        return key(VK_SPACE, ' ', true, false, alt);
    // Punctuation keeps virtual key 0 and is known by its ch alone.
    int vk = 0;
    if (std::isalpha(ch))
        vk = std::toupper(ch);
    else if (std::isdigit(ch))
        vk = ch;
    else if (ch == ' ')
        vk = VK_SPACE;
    bool shift = std::isupper(ch) != 0;
    // With Alt the character is given in lower case and the shift flag keeps the difference:
    // Alt+Shift+F has vk 'F', ch 'f' and shift set.
    if (alt)
        return key(vk, std::tolower(ch), false, shift, true);
    return key(vk, ch, false, shift, false);
}

// Translates a key code that curses has already decoded. *out is written only when the result is
// true, so a caller may go on using its event after a miss.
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
    // Function keys with modifiers, as xterm-like terminals number them: twelve each for
    // Shift, Ctrl, Ctrl+Shift, Alt and Alt+Shift after the plain twelve.
    if (c >= KEY_F(13) && c <= KEY_F(63)) {
        // KEY_F(28) gives n = 15, so group 1 and 15 % 12 = 3: Ctrl+F4. The upper limit KEY_F(63)
        // gives n = 50 and group 4, the last entry of the five-element tables below, so raising
        // the limit past KEY_F(72) needs longer tables.
        int n = c - KEY_F(13);
        int group = n / 12;
        static const bool ctrl[] = {false, true, true, false, false};
        static const bool shift[] = {true, false, true, false, true};
        static const bool alt[] = {false, false, false, true, true};
        *out = key(VK_F1 + n % 12, 0, ctrl[group], shift[group], alt[group]);
        return true;
    }
    return false;
}

// What follows ESC '[' or ESC 'O' when the terminal library did not know the sequence: the
// modifier forms "ESC [ 1 ; m X" and "ESC [ n ; m ~" of arrows, editing and function keys.
// `consumed` tells whether anything after the introducer was read.
bool sequence(int intro, InputEvent* out, bool* consumed)
{
    std::string params;
    int final = 0;
    *consumed = false;
    // The limit of 16 reads ends a run of digits that never reaches a final byte. Running out of
    // input or reads leaves final at 0, and the sequence is then refused with *consumed still
    // telling that bytes are gone.
    for (int i = 0; i < 16; ++i) {
        int n = ::getch();
        if (n == ERR)
            break;
        *consumed = true;
        if ((n >= '0' && n <= '9') || n == ';') {
            params += char(n);
            continue;
        }
        final = n;
        break;
    }
    if (!final)
        return false;
    std::vector<int> nums;
    // The <= lets an empty string through once, so nums has at least one element and nums[0] below
    // is valid. A missing number counts as 1: ";5" becomes 1 and 5.
    for (size_t at = 0; at <= params.size();) {
        size_t semi = params.find(';', at);
        std::string part = params.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        nums.push_back(part.empty() ? 1 : std::atoi(part.c_str()));
        if (semi == std::string::npos)
            break;
        at = semi + 1;
    }
    // The modifier parameter is one more than a set of bits: 1 for Shift, 2 for Alt, 4 for Ctrl, 8
    // for Meta. "ESC [ 1 ; 5 C" gives 5 - 1 = 4, Ctrl+Right. The mask 10 used for alt below is 2 +
    // 8, so Meta counts as Alt.
    int bits = (nums.size() > 1 ? nums[1] : 1) - 1;
    int vk = 0;
    if (final == '~') {
        struct Tilde {
            int n, vk;
        } const tilde[] = {{1, VK_HOME}, {2, VK_INSERT}, {3, VK_DELETE}, {4, VK_END}, {5, VK_PRIOR},
                           {6, VK_NEXT}, {7, VK_HOME}, {8, VK_END}, {11, VK_F1}, {12, VK_F2},
                           {13, VK_F3}, {14, VK_F4}, {15, VK_F5}, {17, VK_F6}, {18, VK_F7},
                           {19, VK_F8}, {20, VK_F9}, {21, VK_F10}, {23, VK_F11}, {24, VK_F12}};
        for (const auto& t : tilde)
            if (t.n == nums[0])
                vk = t.vk;
    } else {
        struct Letter {
            int ch, vk;
        } const letters[] = {{'A', VK_UP}, {'B', VK_DOWN}, {'C', VK_RIGHT}, {'D', VK_LEFT}, {'H', VK_HOME},
                             {'F', VK_END}, {'P', VK_F1}, {'Q', VK_F2}, {'R', VK_F3}, {'S', VK_F4}};
        for (const auto& l : letters)
            if (l.ch == final)
                vk = l.vk;
        // Returned from here because this key carries a character and a fixed Shift, which the
        // common return below would not give it.
        if (intro == '[' && final == 'Z') { // Shift+Tab
            *out = key(VK_TAB, '\t', false, true);
            return true;
        }
    }
    if (!vk)
        return false;
    *out = key(vk, 0, bits & 4, bits & 1, bits & 10);
    return true;
}

} // namespace

std::vector<InputEvent> read_input(const Charset& charset)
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
            // The double click is tested first, and a triple click counts as one too. A bare press
            // of the button makes no event; its release or the completed click does.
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
            // Escape alone, or Alt with the key that follows it at once; a key that is itself
            // a sequence may follow too (Alt+F4 as ESC ESC O S).
            int next = ::getch();
            bool alt = false;
            // Two escapes in a row are either Escape pressed twice or Alt with a key that is
            // itself a sequence, so a third read is needed to decide.
            if (next == 27) {
                next = ::getch();
                if (next == ERR) {
                    events.push_back(key(VK_ESCAPE, 27));
                    events.push_back(key(VK_ESCAPE, 27));
                    continue;
                }
                if (next != '[' && next != 'O' && !special(next, &e)) {
                    // The third code starts no sequence, so both escapes were keys of their own.
                    // The code is put back and the next turn of the loop reads it as an ordinary
                    // key.
                    events.push_back(key(VK_ESCAPE, 27));
                    ::ungetch(next);
                    events.push_back(key(VK_ESCAPE, 27));
                    continue;
                }
                alt = true;
            }
            if (next == ERR) {
                events.push_back(key(VK_ESCAPE, 27));
                continue;
            }
            if (special(next, &e)) {
                e.alt = true;
                events.push_back(e);
                continue;
            }
            if (next == '[' || next == 'O') {
                // If nothing follows the introducer, consumed stays false and a single escape
                // falls through to the Alt case: ESC '[' alone is Alt+[.
                bool consumed = false;
                if (sequence(next, &e, &consumed)) {
                    e.alt = e.alt || alt;
                    events.push_back(e);
                    continue;
                }
                if (consumed || alt)
                    continue; // a sequence this view has no key for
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
            // Only a curses code that special() does not know gets here: the Escape is kept and
            // the code dropped.
            events.push_back(key(VK_ESCAPE, 27));
            continue;
        }
        if (special(c, &e)) {
            events.push_back(e);
            continue;
        }
        if (c < 256) {
            // A character of the terminal's set beyond ASCII becomes one ANSI character, '?'
            // where the code page has none.
            if (c >= 0x80) {
                // length_of tells from the first byte how many bytes the character takes. For a
                // length of 2 the loop reads one more; it stops early when input runs out or a
                // curses key code turns up, and what was gathered is converted as it is.
                std::string seq(1, char(c));
                for (int i = 1; i < charset.length_of(static_cast<unsigned char>(c)); ++i) {
                    int n = ::getch();
                    if (n == ERR || n >= 256)
                        break;
                    seq += char(n);
                }
                unsigned char ansi = charset.from_terminal(seq);
                events.push_back(key(0, ansi ? ansi : '?'));
                continue;
            }
            events.push_back(character(c, false));
        }
    }
    return events;
}

} // namespace win16::user::tty
