#include "Menu.h"

#include "Backend.h"
#include "Window.h"

#include <cctype>

using win16::res::Menu;
using win16::res::MenuItem;
using win16::user::State;

namespace win16::user {

namespace {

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
    const auto* module = win16::res::module_for(hInstance ? hInstance : win16::res::program_instance());
    if (!module)
        return 0;
    const Menu* menu = module->menu(win16::res::ResourceName::from(lpszMenuName));
    return menu ? make_menu(*menu) : 0;
}

HMENU GetMenu(HWND hWnd)
{
    Window* w = State::get().window(hWnd);
    return w && !w->is_child() ? w->menu : 0;
}

BOOL SetMenu(HWND hWnd, HMENU hMenu)
{
    Window* w = State::get().window(hWnd);
    if (!w || w->is_child())
        return FALSE;
    w->menu = hMenu;
    State::get().changed();
    return TRUE;
}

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
    sub.items = item.popup;
    return make_menu(std::move(sub)); // a snapshot: enough for reading a popup's items
}

BOOL EnableMenuItem(HMENU hMenu, UINT idItem, UINT uEnable)
{
    MenuObject* m = menu_object(hMenu);
    if (!m)
        return -1;
    MenuItem* item = nullptr;
    if (uEnable & MF_BYPOSITION) {
        if (idItem < m->menu.items.size())
            item = &m->menu.items[idItem];
    } else {
        item = find_menu_item(m->menu, WORD(idItem));
    }
    if (!item)
        return -1;
    BOOL old = item->grayed ? MF_GRAYED : MF_ENABLED;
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
            hit = a.key == lpMsg->wParam && a.control == ctrl && a.shift == shift && a.alt == alt;
        } else if (!a.virtkey && character) {
            hit = a.key == lpMsg->wParam && a.alt == alt;
        }
        if (!hit)
            continue;
        // A grayed menu item of the same id takes no accelerator either.
        if (HMENU hm = GetMenu(hWnd))
            if (MenuObject* m = menu_object(hm))
                if (MenuItem* item = find_menu_item(m->menu, a.id); item && item->grayed)
                    return 1;
        s.send(hWnd, WM_COMMAND, a.id, MAKELPARAM(0, 1));
        return 1;
    }
    return 0;
}
