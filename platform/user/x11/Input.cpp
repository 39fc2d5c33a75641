/*
 * Translates X key events into a virtual key, a typed character and modifier flags, and pairs
 * button presses into double clicks. map_key tries the table of named keys, then the function
 * keys, and returns at once on a match; other keys get a virtual key from the unmodified symbol
 * and a character by way of UTF-8 and utf8_to_ansi. ClickCounter remembers the last press between
 * calls, so it must be given the presses in the order they came.
 */
#include "Input.h"

#include "../Backend.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace win16::user::x11 {

namespace {

struct Named {
    KeySym sym;
    int vk;
    int ch;
};

constexpr Named kNamed[] = {
    {XK_Tab, 0x09, '\t'},        {XK_ISO_Left_Tab, 0x09, '\t'}, {XK_Return, 0x0D, '\r'},
    {XK_KP_Enter, 0x0D, '\r'},   {XK_Escape, 0x1B, 27},         {XK_BackSpace, 0x08, 8},
    {XK_Delete, 0x2E, 0},        {XK_KP_Delete, 0x2E, 0},       {XK_Insert, 0x2D, 0},
    {XK_Home, 0x24, 0},          {XK_KP_Home, 0x24, 0},         {XK_End, 0x23, 0},
    {XK_KP_End, 0x23, 0},        {XK_Left, 0x25, 0},            {XK_KP_Left, 0x25, 0},
    {XK_Up, 0x26, 0},            {XK_KP_Up, 0x26, 0},           {XK_Right, 0x27, 0},
    {XK_KP_Right, 0x27, 0},      {XK_Down, 0x28, 0},            {XK_KP_Down, 0x28, 0},
    {XK_Prior, 0x21, 0},         {XK_KP_Prior, 0x21, 0},        {XK_Next, 0x22, 0},
    {XK_KP_Next, 0x22, 0},       {XK_Alt_L, 0x12, 0},           {XK_Alt_R, 0x12, 0},
};

} // namespace

std::optional<Key> map_key(XKeyEvent& e)
{
    Key k;
    k.ctrl = e.state & ControlMask;
    k.shift = e.state & ShiftMask;
    k.alt = e.state & Mod1Mask;
    char buf[16] = {};
    KeySym sym = NoSymbol;
    int n = XLookupString(&e, buf, sizeof buf - 1, &sym, nullptr);
    // The key as it is without modifiers names the virtual key (Ctrl+F is VK 'F').
    KeySym plain = XkbKeycodeToKeysym(e.display, KeyCode(e.keycode), 0, 0);
    for (const auto& named : kNamed)
        if (sym == named.sym || plain == named.sym) {
            k.vk = named.vk;
            k.ch = named.ch;
            // The symbol itself means Shift+Tab, so the flag is set whatever the state mask says.
            if (named.sym == XK_ISO_Left_Tab)
                k.shift = true;
            // An X event carries the modifier state from just before it, so Alt's own press
            // doesn't show Mod1Mask yet.
            if (k.vk == 0x12) // Alt alone: the menu bar's key
                k.alt = true;
            return k;
        }
    if (plain >= XK_F1 && plain <= XK_F12) {
        k.vk = 0x70 + int(plain - XK_F1);
        return k;
    }
    if (plain >= XK_a && plain <= XK_z)
        k.vk = 'A' + int(plain - XK_a);
    else if (plain >= XK_0 && plain <= XK_9)
        k.vk = '0' + int(plain - XK_0);
    else if (plain == XK_space)
        k.vk = 0x20;
    // The character typed, in the programs' code page: XLookupString gives Latin-1 for the
    // keysyms it knows; anything else goes through its Unicode keysym.
    std::string utf8;
    // These keysyms are a code point plus 0x01000000: 0x01000153 gives 0x153, encoded as C5 93.
    // Code points from 0x10000 up add no text and so yield no character.
    if (sym >= 0x01000100 && sym <= 0x0110FFFF) {
        unsigned cp = unsigned(sym - 0x01000000);
        if (cp < 0x800) {
            utf8 += char(0xC0 | (cp >> 6));
            utf8 += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            utf8 += char(0xE0 | (cp >> 12));
            utf8 += char(0x80 | ((cp >> 6) & 0x3F));
            utf8 += char(0x80 | (cp & 0x3F));
        }
    } else if (sym == XK_EuroSign) {
        utf8 = "\xE2\x82\xAC";
    } else if (n == 1) {
        unsigned char c = static_cast<unsigned char>(buf[0]);
        // A Latin-1 byte equals its code point, so 0xE9 becomes the two bytes C3 A9.
        if (c >= 0x80) {
            utf8 += char(0xC0 | (c >> 6));
            utf8 += char(0x80 | (c & 0x3F));
        } else {
            utf8 += char(c);
        }
    }
    if (!utf8.empty()) {
        std::string ansi = utf8_to_ansi(utf8);
        // The field holds one ANSI byte; a result of another length leaves it 0.
        if (ansi.size() == 1)
            k.ch = static_cast<unsigned char>(ansi[0]);
    }
    // This comes after the lookup so that it replaces whatever was found there: Ctrl+C gives 3.
    if (k.ctrl && k.vk >= 'A' && k.vk <= 'Z')
        k.ch = k.vk - 'A' + 1; // what Ctrl+letter types, as on a terminal
    if (!k.vk && !k.ch)
        return std::nullopt;
    return k;
}

bool ClickCounter::is_double(const XButtonEvent& e)
{
    constexpr Time kDoubleClickMs = 500;
    // The comparison is with the press just before, which is stored whether or not it made a pair.
    // Presses at 0, 200, 400 and 600 ms on one spot give false, true, false, true.
    bool dbl = m_armed && e.window == m_window && e.button == m_button && e.time - m_time <= kDoubleClickMs &&
               std::abs(e.x - m_x) <= 4 && std::abs(e.y - m_y) <= 4;
    // A third click starts over, as Windows counts them.
    m_armed = !dbl;
    m_window = e.window;
    m_button = e.button;
    m_time = e.time;
    m_x = e.x;
    m_y = e.y;
    return dbl;
}

} // namespace win16::user::x11
