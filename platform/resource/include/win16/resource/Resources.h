// A program's resources, as its .rc script describes them: string table, menus, accelerators,
// dialog templates and icons. The build preprocesses each program's script and embeds it in the
// program; at start-up the module is parsed once and registered under the program's instance.
// KERNEL's LoadString and USER's LoadMenu, LoadAccelerators and DialogBoxParam read it here.
//
// Resource names are ids (a 16-bit number) or names (a text, compared without regard to case);
// `ResourceName` holds either.
#pragma once

#include "win16/types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace win16::res {

struct ResourceName {
    std::variant<WORD, std::string> value;

    static ResourceName from(LPCSTR name_or_id); // honours MAKEINTRESOURCE and "#123"
    static ResourceName id(WORD id) { return ResourceName{id}; }
    static ResourceName name(std::string name) { return ResourceName{std::move(name)}; }
    bool is_id() const { return std::holds_alternative<WORD>(value); }
    // "#123" for an id, the name itself otherwise (the form ResourceName::from reads back).
    std::string to_string() const;
    bool operator==(const ResourceName& other) const; // names ignore case
};

struct MenuItem {
    std::string text;         // with its '&' mnemonic and a "\t" accelerator text, as written
    WORD id = 0;              // 0 for a popup or separator
    bool separator = false;
    bool grayed = false;
    bool checked = false;
    bool help = false;        // MFT_RIGHTJUSTIFY / HELP: pushed to the right of the bar
    bool inactive = false;    // INACTIVE: not selectable, drawn normally
    bool menu_break = false;  // MENUBREAK: starts a new column (a new line on the bar)
    bool menu_bar_break = false; // MENUBARBREAK: as MENUBREAK, with a dividing line
    std::vector<MenuItem> popup; // non-empty (or `is_popup`) for a POPUP
    bool is_popup = false;
};

struct Menu {
    std::vector<MenuItem> items;
};

struct Accelerator {
    WORD key = 0;          // a character (ASCII) or, with `virtkey`, a VK_ code
    WORD id = 0;
    bool virtkey = false;
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool noinvert = false; // NOINVERT: the menu bar does not flash
};

struct AcceleratorTable {
    std::vector<Accelerator> entries;
};

struct DialogControl {
    std::string class_name; // "BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX" or a registered class
    std::string text;       // for an ICON control, the icon's name or "#id"
    int id = 0;             // as written (-1 for "no id"); a control's id word is its low 16 bits
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    DWORD style = 0;        // full window style, WS_CHILD and the defaults of the statement included
    DWORD ex_style = 0;
};

struct DialogTemplate {
    DWORD style = 0;          // STYLE (or the default popup style), plus WS_CAPTION with a
                              // CAPTION and DS_SETFONT with a FONT
    DWORD ex_style = 0;       // EXSTYLE
    bool extended = false;    // written as DIALOGEX
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    std::string caption;
    std::string font_name;
    int font_size = 0;
    std::string menu;         // the MENU statement's name, "#id" for a number; empty for none
    std::string class_name;   // CLASS; empty for the standard dialog class
    std::vector<DialogControl> controls;
};

struct Icon {
    std::vector<uint8_t> ico_bytes; // the .ico file as it was embedded
};

class ResourceModule final {
public:
    // Hands the parser the bytes of a file that the script names (an ICON's .ico) for `name` as
    // written, named in the script `rc_file` (the file the line markers give, empty when none).
    // Throws std::runtime_error when the file cannot be had.
    using FileLoader = std::function<std::vector<uint8_t>(const std::string& name, const std::string& rc_file)>;

    // Parses a preprocessed .rc script (numbers already substituted). Throws std::runtime_error
    // naming the line on a syntax error; the build runs the same parser, so a program never
    // starts with a script that does not parse.
    static std::unique_ptr<ResourceModule> parse(const std::string& script,
                                                 const std::map<std::string, std::vector<uint8_t>>& files);
    static std::unique_ptr<ResourceModule> parse(const std::string& script, const FileLoader& load);

    std::optional<std::string> string(WORD id) const;
    const Menu* menu(const ResourceName& name) const;
    const AcceleratorTable* accelerators(const ResourceName& name) const;
    const DialogTemplate* dialog(const ResourceName& name) const;
    const Icon* icon(const ResourceName& name) const;

    const std::map<WORD, std::string>& strings() const { return m_strings; }

private:
    friend class ScriptParser;
    std::map<WORD, std::string> m_strings;
    std::vector<std::pair<ResourceName, Menu>> m_menus;
    std::vector<std::pair<ResourceName, AcceleratorTable>> m_accelerators;
    std::vector<std::pair<ResourceName, DialogTemplate>> m_dialogs;
    std::vector<std::pair<ResourceName, Icon>> m_icons;
};

// The resources of a module handle (the program's hInstance); null when it has none.
const ResourceModule* module_for(HINSTANCE instance);
// Registers the program's embedded resources; called by the generated code of the build.
void register_program_resources(const char* script, size_t length,
                                std::map<std::string, std::vector<uint8_t>> files);
// Registers the resources of another module handle (a library's own dialogs, say), replacing
// what was there.
void register_module(HINSTANCE instance, std::unique_ptr<ResourceModule> module);
// The program's own instance handle, as WinMain receives it.
HINSTANCE program_instance();

} // namespace win16::res
