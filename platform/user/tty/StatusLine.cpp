// The status line: the keys that work here, and the program's own status on the right.
#include "TtyBackend.h"

#include "../Menu.h"

#include <algorithm>

namespace win16::user {

using win16::res::MenuItem;

namespace {

// The status text of the active window, or of the window that owns it (a dialog's main
// window), else of the first top-level window that has one.
std::string program_status()
{
    auto& s = State::get();
    Window* w = s.window(s.active());
    for (int depth = 0; w && depth < 16; ++depth, w = w->owner ? s.window(w->owner) : nullptr)
        if (!w->status.empty())
            return w->status;
    for (HWND h : s.top_levels())
        if (Window* t = s.window(h); t && t->visible() && !t->status.empty())
            return t->status;
    return {};
}

// Whether the open popup (or the bar) has items with a letter to pick them by.
bool menu_letters(bool popup)
{
    auto& s = State::get();
    Window* w = s.window(s.m_menu.hwnd);
    MenuObject* m = w ? menu_object(w->menu) : nullptr;
    if (!m || s.m_menu.bar < 0 || s.m_menu.bar >= int(m->menu.items.size()))
        return false;
    const auto& items = popup ? m->menu.items[size_t(s.m_menu.bar)].popup : m->menu.items;
    return std::any_of(items.begin(), items.end(),
                       [](const MenuItem& i) { return !i.separator && !i.grayed && mnemonic_of(i.text); });
}

// What the keys do in a dialog: the focused control's own keys first, then moving around,
// with the labels of the buttons that Enter and Escape press.
std::string dialog_status(Window& dlg)
{
    auto& s = State::get();
    std::string text = " ";
    if (Window* f = s.window(s.focus()); f && s.top_level(f->hwnd) == dlg.hwnd) {
        DWORD type = f->style & 0x0F;
        if (equal_nocase(f->class_name, "BUTTON") && type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON)
            text += "Space: check   ";
        else if (equal_nocase(f->class_name, "LISTBOX"))
            text += "Up/Down: choose   ";
        else if (equal_nocase(f->class_name, "EDIT") && (f->style & ES_MULTILINE))
            text += "PgUp/PgDn: scroll   ";
    }
    auto push = [](const Window* c) {
        return c && equal_nocase(c->class_name, "BUTTON") &&
               ((c->style & 0x0F) == BS_PUSHBUTTON || (c->style & 0x0F) == BS_DEFPUSHBUTTON);
    };
    // Enter presses the focused button, else the default one, else the one that is IDOK; a
    // grayed one only beeps, so it is not offered.
    Window* target = nullptr;
    if (Window* f = s.window(s.focus()); push(f))
        target = f;
    for (int pass = 0; pass < 2 && !target; ++pass)
        for (HWND h : dlg.children)
            if (Window* c = s.window(h); push(c) && (pass ? c->id == IDOK : (c->style & 0x0F) == BS_DEFPUSHBUTTON))
                target = c;
    std::string enter = target && target->enabled() ? strip_mnemonic(target->text) : std::string();
    text += "Tab/Shift+Tab: move   ";
    if (!enter.empty())
        text += "Enter: " + enter + "   ";
    // Escape presses the IDCANCEL button: it is named only where the dialog has one to
    // press (a dialog without one, such as an About box with just OK, may well ignore it).
    // Alt+letter is named only where some control has a letter.
    bool cancel = false, letters = false;
    for (HWND h : dlg.children) {
        Window* c = s.window(h);
        if (!c || !c->visible())
            continue;
        if (push(c) && c->id == IDCANCEL && c->enabled())
            cancel = true;
        bool prefix = !(equal_nocase(c->class_name, "STATIC") && (c->style & SS_NOPREFIX));
        if (prefix && mnemonic_of(c->text))
            letters = true;
    }
    if (cancel)
        text += "Esc: cancel   ";
    if (letters)
        text += "Alt+letter: go to";
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

void TtyBackend::draw_status()
{
    auto& s = State::get();
    int row = m_screen.rows() - 1;
    m_screen.fill(row, 0, 1, m_screen.cols(), Attr::Status);
    std::string text;
    Window* a = s.window(s.active());
    if (HWND box = s.peer_box())
        a = s.window(box); // it takes the keys, whichever window is active
    if (s.m_menu.bar >= 0 && s.m_menu.open)
        text = std::string(" Up/Down: items   Enter: choose   ") + (menu_letters(true) ? "letter: pick   " : "") +
               "Left/Right: menus   Esc: close";
    else if (s.m_menu.bar >= 0)
        text = std::string(" Left/Right: menus   Enter: open   ") + (menu_letters(false) ? "letter: that menu   " : "") +
               "Esc: leave menus";
    else if (a && a->kind == Kind::MessageBox && a->box && a->box->scrolls())
        text = " Up/Down, PgUp/PgDn: the text   Tab: next button   Enter: press the lit button";
    else if (a && a->kind == Kind::MessageBox)
        text = " Tab: next button   Enter: press the lit button   Esc: close";
    else if (a && a->kind == Kind::Dialog)
        text = dialog_status(*a);
    else if (a && a->menu)
        text = " F10: menu   Alt+letter: open a menu   Alt+F4: close";
    else
        text = " Alt+F4: close";
    if (s.m_cursor == 32514)
        text = " Busy...   " + text;
    m_screen.put(row, 0, text, Attr::Status, m_screen.cols());
    m_first_hint_width = std::min<size_t>(text.find("   ") == std::string::npos ? text.size() : text.find("   "),
                                          size_t(std::max(m_screen.cols(), 0)));
    // The program's own status goes on the right, over the key hints where the line is short.
    std::string status = program_status();
    if (!status.empty()) {
        int width = std::min(int(status.size()) + 2, m_screen.cols());
        m_screen.fill(row, m_screen.cols() - width, 1, width, Attr::Status);
        m_screen.put(row, m_screen.cols() - width + 1, status, Attr::Status, width - 1);
    }
}

} // namespace win16::user
