/*
 * Keeps menus and accelerator tables as objects in State, keyed by handle, and runs the keyboard
 * and mouse tracking of a window's menu bar. Loading copies a resource into a new object, so
 * checking or graying an item changes that copy alone. While a menu is tracked, track_menu pumps
 * messages and the helpers share State's m_menu: menu_key and menu_click_item move the selection,
 * pick and end_menu record the choice and set bar to -1, which ends the loop. The chosen command
 * is then posted to the window. An accelerator skips this loop and sends its command at once.
 */
#include "Menu.h"

#include "Backend.h"
#include "Window.h"

#include <cctype>

#include "win16/core/EventLoop.h"

using win16::res::Menu;
using win16::res::MenuItem;
using win16::user::State;

namespace win16::user {

namespace {

// Searches depth first and returns the first match. Popups and separators never match, so an item
// that opens a popup can be reached only by position. The pointer refers into the vector and lasts
// only while the vector is unchanged.
MenuItem* find_in(std::vector<MenuItem>& items, WORD id)
{
    for (auto& item : items) {
        if (!item.is_popup && item.popup.empty() && !item.separator && item.id == id)
            return &item;
        if (MenuItem* found = find_in(item.popup, id))
            return found;
    }
    return nullptr;
}

} // namespace

MenuObject* menu_object(HMENU hmenu)
{
    auto& menus = State::get().m_menus;
    auto it = menus.find(hmenu);
    return it == menus.end() ? nullptr : it->second.get();
}

MenuItem* find_menu_item(Menu& menu, WORD id) { return find_in(menu.items, id); }

HMENU make_menu(Menu menu)
{
    auto& s = State::get();
    // Menus and accelerator tables draw their handles from this one counter.
    HMENU h = s.m_next_object++;
    auto obj = std::make_shared<MenuObject>();
    obj->menu = std::move(menu);
    s.m_menus[h] = obj;
    return h;
}

HACCEL make_accelerators(win16::res::AcceleratorTable table)
{
    auto& s = State::get();
    HACCEL h = s.m_next_object++;
    auto obj = std::make_shared<AccelObject>();
    obj->table = std::move(table);
    s.m_accels[h] = obj;
    return h;
}

} // namespace win16::user

using namespace win16::user;

HMENU LoadMenu(HINSTANCE hInstance, LPCSTR lpszMenuName)
{
    if (!lpszMenuName)
        return 0;
    // A null instance means the running program's own resources.
    const auto* module = win16::res::module_for(hInstance ? hInstance : win16::res::program_instance());
    if (!module)
        return 0;
    const Menu* menu = module->menu(win16::res::ResourceName::from(lpszMenuName));
    return menu ? make_menu(*menu) : 0;
}

HMENU GetMenu(HWND hWnd)
{
    Window* w = State::get().window(hWnd);
    // In Windows a child window's menu slot carries its control id, so a child reports no menu.
    return w && !w->is_child() ? w->menu : 0;
}

BOOL SetMenu(HWND hWnd, HMENU hMenu)
{
    Window* w = State::get().window(hWnd);
    if (!w || w->is_child())
        return FALSE;
    // The handle is stored without a lookup, and the previous menu stays registered until
    // DestroyMenu.
    w->menu = hMenu;
    State::get().changed();
    return TRUE;
}

// Windows that still hold the handle are not touched; menu_object gives null for it from then on.
BOOL DestroyMenu(HMENU hMenu) { return State::get().m_menus.erase(hMenu) ? TRUE : FALSE; }

HMENU GetSubMenu(HMENU hMenu, int nPos)
{
    MenuObject* m = menu_object(hMenu);
    if (!m || nPos < 0 || size_t(nPos) >= m->menu.items.size())
        return 0;
    MenuItem& item = m->menu.items[size_t(nPos)];
    if (!item.is_popup && item.popup.empty())
        return 0;
    Menu sub;
    // Each call registers a new handle, which lives until DestroyMenu; open_bar_item destroys the
    // one it asks for.
    sub.items = item.popup;
    return make_menu(std::move(sub)); // a snapshot: enough for reading a popup's items
}

BOOL EnableMenuItem(HMENU hMenu, UINT idItem, UINT uEnable)
{
    MenuObject* m = menu_object(hMenu);
    if (!m)
        return -1;
    MenuItem* item = nullptr;
    // A position counts top-level items only, while an id is looked up through all nested popups.
    if (uEnable & MF_BYPOSITION) {
        if (idItem < m->menu.items.size())
            item = &m->menu.items[idItem];
    } else {
        item = find_menu_item(m->menu, WORD(idItem));
    }
    if (!item)
        return -1;
    BOOL old = item->grayed ? MF_GRAYED : MF_ENABLED;
    // Grayed and disabled share one flag, so an item disabled with MF_DISABLED reports MF_GRAYED
    // as its old state next time.
    item->grayed = (uEnable & (MF_GRAYED | MF_DISABLED)) != 0;
    State::get().changed();
    return old;
}

BOOL CheckMenuItem(HMENU hMenu, UINT idItem, UINT uCheck)
{
    MenuObject* m = menu_object(hMenu);
    if (!m)
        return -1;
    MenuItem* item = (uCheck & MF_BYPOSITION) ? (idItem < m->menu.items.size() ? &m->menu.items[idItem] : nullptr)
                                              : find_menu_item(m->menu, WORD(idItem));
    if (!item)
        return -1;
    BOOL old = item->checked ? MF_CHECKED : MF_UNCHECKED;
    item->checked = (uCheck & MF_CHECKED) != 0;
    State::get().changed();
    return old;
}

void DrawMenuBar(HWND) { State::get().changed(); }

HACCEL LoadAccelerators(HINSTANCE hInstance, LPCSTR lpszTableName)
{
    if (!lpszTableName)
        return 0;
    const auto* module = win16::res::module_for(hInstance ? hInstance : win16::res::program_instance());
    if (!module)
        return 0;
    const auto* table = module->accelerators(win16::res::ResourceName::from(lpszTableName));
    return table ? make_accelerators(*table) : 0;
}

// The first matching entry decides. A return of 1 means the message is used up, and the caller
// should not translate or dispatch it.
int TranslateAccelerator(HWND hWnd, HACCEL hAccel, LPMSG lpMsg)
{
    auto& s = State::get();
    auto it = s.m_accels.find(hAccel);
    if (it == s.m_accels.end() || !lpMsg || !s.window(hWnd))
        return 0;
    UINT msg = lpMsg->message;
    bool keydown = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
    bool character = msg == WM_CHAR || msg == WM_SYSCHAR;
    if (!keydown && !character)
        return 0;
    LPARAM lp = lpMsg->lParam;
    bool ctrl = lp & kKeyCtrl, shift = lp & kKeyShift, alt = lp & kKeyAlt;
    for (const auto& a : it->second->table.entries) {
        bool hit = false;
        if (a.virtkey && keydown) {
            // A virtual key needs all three modifiers to agree exactly: an entry for Ctrl+S does
            // not fire on Ctrl+Shift+S.
            hit = a.key == lpMsg->wParam && a.control == ctrl && a.shift == shift && a.alt == alt;
        } else if (!a.virtkey && character) {
            // Only Alt is compared here, because Shift and Ctrl already show in the character
            // itself.
            hit = a.key == lpMsg->wParam && a.alt == alt;
        }
        if (!hit)
            continue;
        // A grayed menu item of the same id takes no accelerator either.
        if (HMENU hm = GetMenu(hWnd))
            if (MenuObject* m = menu_object(hm))
                if (MenuItem* item = find_menu_item(m->menu, a.id); item && item->grayed)
                    return 1;
        // The 1 in the high word marks the command as coming from an accelerator. The handler runs
        // inside this call and may change the tables, so the entry is not used afterwards.
        s.send(hWnd, WM_COMMAND, a.id, MAKELPARAM(0, 1));
        return 1;
    }
    return 0;
}

// ---- The menu loop ----

namespace win16::user {

namespace {

bool has_popup(const MenuItem& item) { return item.is_popup || !item.popup.empty(); }

// Looked up afresh on each use, because a message handler may destroy the window or give it
// another menu during tracking.
MenuObject* tracked_menu()
{
    auto& s = State::get();
    Window* w = s.window(s.m_menu.hwnd);
    return w ? menu_object(w->menu) : nullptr;
}

void end_menu(WORD picked)
{
    auto& t = State::get().m_menu;
    // A negative bar is what stops the loop in track_menu; a picked value of 0 means that nothing
    // was chosen.
    t.bar = -1;
    t.open = false;
    t.picked = picked;
    State::get().changed();
}

void pick(const MenuItem& item)
{
    // An item that cannot be chosen only beeps, and tracking goes on.
    if (item.grayed || item.separator || has_popup(item)) {
        MessageBeep(0);
        return;
    }
    end_menu(item.id);
}

void open_bar_item()
{
    auto& s = State::get();
    auto& t = s.m_menu;
    MenuObject* m = tracked_menu();
    if (!m || t.bar < 0 || t.bar >= int(m->menu.items.size()))
        return end_menu(0);
    MenuItem& item = m->menu.items[size_t(t.bar)];
    // A bar item without a popup is a command in itself and is picked straight away.
    if (!has_popup(item))
        return pick(item);
    t.open = true;
    // Stays -1 when the popup is empty or holds only separators, and Return then does nothing.
    t.item = -1;
    for (size_t i = 0; i < item.popup.size(); ++i)
        if (!item.popup[i].separator) {
            t.item = int(i);
            break;
        }
    HMENU sub = GetSubMenu(s.window(t.hwnd)->menu, t.bar);
    // Lets the program update the popup before it is used. The handler may alter the menu, so item
    // must not be touched after this.
    s.send(t.hwnd, WM_INITMENUPOPUP, sub, MAKELPARAM(t.bar, 0));
    DestroyMenu(sub);
    s.changed();
}

void move_item(std::vector<MenuItem>& items, int delta)
{
    auto& t = State::get().m_menu;
    int n = int(items.size());
    int i = t.item;
    // At most n steps, so a list of separators leaves the selection alone and an empty one never
    // reaches the modulo. With n = 4, moving down from 3 gives (3 + 1 + 4) % 4 = 0.
    for (int k = 0; k < n; ++k) {
        i = (i + delta + n) % n;
        if (!items[size_t(i)].separator) {
            t.item = i;
            break;
        }
    }
    State::get().changed();
}

void menu_key(const MSG& msg)
{
    auto& t = State::get().m_menu;
    MenuObject* m = tracked_menu();
    if (!m)
        return end_menu(0);
    auto& bar = m->menu.items;
    int n = int(bar.size());
    std::vector<MenuItem>* popup = t.open ? &bar[size_t(t.bar)].popup : nullptr;
    switch (msg.wParam) {
    case VK_ESCAPE:
        // The first Escape closes the popup but stays on the bar; the next one leaves the menu.
        if (t.open || t.dropped) {
            t.open = t.dropped = false;
            State::get().changed();
        } else {
            end_menu(0);
        }
        return;
    case VK_F10:
    case VK_MENU:
        return end_menu(0);
    case VK_LEFT:
    case VK_RIGHT: {
        // From an open popup the neighbour opens too; a command on the bar between is lit on
        // the way, and the one after it opens again.
        t.dropped = t.dropped || t.open;
        // Adding n keeps the left step from going negative: with three items, left from 0 gives (0
        // - 1 + 3) % 3 = 2.
        t.bar = (t.bar + (msg.wParam == VK_LEFT ? -1 : 1) + n) % n;
        t.open = false;
        // The popup test matters, since open_bar_item would run a plain command merely passed over
        // by an arrow key.
        if (t.dropped && has_popup(bar[size_t(t.bar)]))
            open_bar_item();
        State::get().changed();
        return;
    }
    case VK_DOWN:
        if (!t.open)
            open_bar_item();
        else
            move_item(*popup, 1);
        return;
    case VK_UP:
        if (t.open)
            move_item(*popup, -1);
        return;
    case VK_RETURN:
        if (!t.open)
            open_bar_item();
        else if (t.item >= 0)
            pick((*popup)[size_t(t.item)]);
        return;
    default:
        break;
    }
    int ch = key_char(msg.lParam);
    ch = (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch;
    if (ch <= ' ')
        return;
    // Letters of the open popup come before those of the bar; if none fits, the bar is tried and
    // another menu may open.
    if (t.open)
        for (auto& item : *popup)
            if (!item.separator && mnemonic_of(item.text) == ch)
                return pick(item);
    for (int i = 0; i < n; ++i)
        if (mnemonic_of(bar[size_t(i)].text) == ch) {
            t.bar = i;
            open_bar_item();
            return;
        }
    MessageBeep(0);
}

} // namespace

void track_menu(HWND hwnd, int mnemonic, int bar)
{
    auto& s = State::get();
    auto& t = s.m_menu;
    // Tracking is already under way, perhaps further up the stack, and its state must not be
    // reset.
    if (t.bar >= 0)
        return;
    Window* w = s.window(hwnd);
    MenuObject* m = w ? menu_object(w->menu) : nullptr;
    if (!m || m->menu.items.empty() || !w->enabled())
        return;
    if (mnemonic && bar < 0) {
        for (size_t i = 0; i < m->menu.items.size(); ++i)
            if (mnemonic_of(m->menu.items[i].text) == mnemonic)
                bar = int(i);
        if (bar < 0)
            return; // no menu of that letter: the key does nothing
    }
    t = MenuTracking{};
    t.hwnd = hwnd;
    t.bar = bar < 0 ? 0 : bar;
    // Sent before any popup opens, so the program can set up its items first. The handler may
    // destroy the window, so w and m are not used again.
    s.send(hwnd, WM_INITMENU, w->menu, 0);
    // With neither a letter nor a position given, the first bar item is lit but its popup stays
    // closed.
    if (bar >= 0)
        open_bar_item();
    s.changed();
    while (t.bar >= 0) {
        MSG msg;
        if (!s.take(&msg, 0, 0, 0, true)) {
            s.wait_for_messages();
            continue;
        }
        if (msg.message == WM_QUIT) {
            // Posted again so that the program's own message loop also sees the quit.
            PostQuitMessage(int(msg.wParam));
            end_menu(0);
            break;
        }
        if (!s.window(t.hwnd)) {
            end_menu(0);
            break;
        }
        if (CallMsgFilter(&msg, MSGF_MENU))
            continue;
        switch (msg.message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            menu_key(msg);
            continue;
        case WM_KEYUP:
        case WM_SYSKEYUP:
        case WM_CHAR:
        case WM_SYSCHAR:
            // Swallowed, so the keys that steer the menu do not reach the program as typing.
            continue;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            end_menu(0); // a click elsewhere leaves the menu and goes no further
            continue;
        default:
            // Other messages still go to their windows, which keeps painting and timers alive
            // during tracking.
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
    }
    // Saved first, because the reset on the next line clears it.
    WORD picked = t.picked;
    t = MenuTracking{};
    s.changed();
    if (picked && s.window(hwnd))
        PostMessage(hwnd, WM_COMMAND, picked, 0);
}

void menu_click_item(int bar, int item)
{
    auto& t = State::get().m_menu;
    if (t.bar < 0)
        return;
    MenuObject* m = tracked_menu();
    if (!m || bar < 0 || bar >= int(m->menu.items.size()))
        return end_menu(0);
    // A click on another bar item only switches to it, whatever item says; a negative item on the
    // current one closes the menu.
    if (bar != t.bar) {
        t.bar = bar;
        open_bar_item();
        return;
    }
    if (item < 0)
        return end_menu(0);
    auto& popup = m->menu.items[size_t(bar)].popup;
    if (item < int(popup.size()))
        pick(popup[size_t(item)]);
}

} // namespace win16::user
