// Menus and accelerator tables behind HMENU and HACCEL: copies of the program's resources that
// the program may change (check, gray) and a backend draws.
#pragma once

#include "win16/resource/Resources.h"

namespace win16::user {

struct MenuObject {
    win16::res::Menu menu;
};

struct AccelObject {
    win16::res::AcceleratorTable table;
};

// The menu behind a handle, or null.
MenuObject* menu_object(HMENU hmenu);
// The item of `id` anywhere in the menu, or null.
win16::res::MenuItem* find_menu_item(win16::res::Menu& menu, WORD id);
// Makes handles for menus and tables built in code (tests, COMMDLG).
HMENU make_menu(win16::res::Menu menu);
HACCEL make_accelerators(win16::res::AcceleratorTable table);

} // namespace win16::user
