/*
 * Turns live windows into JSON text by reading the shared State, without changing it. top_json
 * writes the summary of a top-level window and leaves the object open; dump_json continues that
 * object with layout, menu and controls, and closes it. control_json returns a closed object and
 * calls itself for nested controls, as menu_json does for submenus. Text from the program goes
 * through json_string, so quotes and line breaks in it can't break the one-line format.
 */
#include "Dump.h"

#include "../Automation.h"
#include "../Backend.h"
#include "../Menu.h"

#include <algorithm>
#include <unistd.h>

namespace win16::user::automation {

namespace {

const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::Dialog:
        return "dialog";
    case Kind::MessageBox:
        return "msgbox";
    case Kind::Control:
        return "control";
    default:
        return "window";
    }
}

std::string bool_json(bool b) { return b ? "true" : "false"; }

// Recurses into submenus. An item flagged as a popup gets a "popup" array even when that is empty,
// and then has no "id".
std::string menu_json(const std::vector<win16::res::MenuItem>& items)
{
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out += ",";
        first = false;
        out += "{";
        // A separator carries no other member, so its object is closed here and the rest skipped.
        if (item.separator) {
            out += "\"separator\":true}";
            continue;
        }
        out += "\"text\":" + json_string(item.text);
        if (item.is_popup || !item.popup.empty())
            out += ",\"popup\":" + menu_json(item.popup);
        else
            out += ",\"id\":" + std::to_string(item.id);
        if (item.grayed)
            out += ",\"grayed\":true";
        if (item.checked)
            out += ",\"checked\":true";
        out += "}";
    }
    return out + "]";
}

// Writes the labels from button_label, the same ones the "answer" request compares with.
std::string buttons_json(const MessageBoxState& box)
{
    std::string out = "[";
    for (size_t i = 0; i < box.buttons.size(); ++i) {
        if (i)
            out += ",";
        out += json_string(button_label(box.buttons[i]));
    }
    return out + "]";
}

} // namespace

// "status", the message box members, "ui" and "owner" appear only when the window has them, so a
// reader must allow for their absence.
std::string top_json(Window& w)
{
    auto& s = State::get();
    std::string out = "{\"hwnd\":" + std::to_string(w.hwnd) + ",\"pid\":" + std::to_string(::getpid()) +
                      ",\"kind\":\"" + kind_name(w.kind) + "\",\"class\":" + json_string(w.class_name) +
                      ",\"title\":" + json_string(w.text);
    if (!w.status.empty())
        out += ",\"status\":" + json_string(w.status);
    if (w.box) {
        out += ",\"text\":" + json_string(w.box->text) + ",\"icon\":\"" + icon_name(w.box->style) +
               "\",\"buttons\":" + buttons_json(*w.box) + ",\"box_style\":" + std::to_string(w.box->style);
    }
    // No backend may have been chosen yet, in which case "ui" is left out.
    if (Backend* b = s.chosen_backend())
        out += std::string(",\"ui\":\"") + b->name() + "\"";
    out += ",\"visible\":" + bool_json(w.visible()) + ",\"enabled\":" + bool_json(w.enabled()) +
           ",\"active\":" + bool_json(s.active() == w.hwnd);
    if (w.owner)
        out += ",\"owner\":" + std::to_string(w.owner);
    return out;
}

std::string control_json(Window& c)
{
    auto& s = State::get();
    std::string out = "{\"hwnd\":" + std::to_string(c.hwnd) + ",\"id\":" + std::to_string(c.id) +
                      ",\"class\":" + json_string(c.class_name) + ",\"text\":" + json_string(c.text) +
                      ",\"style\":" + std::to_string(c.style) + ",\"enabled\":" + bool_json(c.enabled()) +
                      ",\"visible\":" + bool_json(c.visible()) + ",\"focus\":" + bool_json(s.focus() == c.hwnd);
    if (equal_nocase(c.class_name, "BUTTON")) {
        out += ",\"checked\":" + bool_json(c.ctl.checked != 0);
        // The low four bits of a button's style hold its type, the rest are flags: 0x50010001 &
        // 0x0F is 1, BS_DEFPUSHBUTTON.
        if ((c.style & 0x0F) == BS_DEFPUSHBUTTON)
            out += ",\"default\":true";
    } else {
        // Other classes still get "checked", so the member is present for every control.
        out += ",\"checked\":false";
    }
    // In a list box "selection" is one index; in an edit field, below, it is a pair of positions.
    if (equal_nocase(c.class_name, "LISTBOX")) {
        out += ",\"items\":[";
        for (size_t i = 0; i < c.ctl.items.size(); ++i)
            out += (i ? "," : "") + json_string(c.ctl.items[i].text);
        out += "],\"selection\":" + std::to_string(c.ctl.cursel) + ",\"top\":" + std::to_string(c.ctl.top);
    }
    // The selection's start may lie after its end; min and max put them in order, so 7 and 3 are
    // written as [3,7]. "first_line" is written for multiline fields only.
    if (equal_nocase(c.class_name, "EDIT"))
        out += ",\"limit\":" + std::to_string(c.ctl.limit) + ",\"selection\":[" +
               std::to_string(std::min(c.ctl.sel_start, c.ctl.sel_end)) + "," +
               std::to_string(std::max(c.ctl.sel_start, c.ctl.sel_end)) + "]" +
               ((c.style & ES_MULTILINE) ? ",\"first_line\":" + std::to_string(c.ctl.scroll_y) : std::string());
    // Four edges, not a position and a size: the width is right minus left.
    RECT r = c.rect;
    out += ",\"rect\":[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
           std::to_string(r.right) + "," + std::to_string(r.bottom) + "]";
    if (!c.children.empty()) {
        out += ",\"children\":[";
        bool first = true;
        for (HWND h : c.children)
            if (Window* cc = s.window(h)) {
                // The flag marks the first child actually written, so skipping a handle without a
                // window leaves no stray comma.
                out += (first ? "" : ",") + control_json(*cc);
                first = false;
            }
        out += "]";
    }
    return out + "}";
}

// Takes over the open object from top_json and closes it at the end. Unlike control_json it writes
// "children" even when there are none.
std::string dump_json(Window& w)
{
    auto& s = State::get();
    std::string out = top_json(w);
    out += ",\"style\":" + std::to_string(w.style) + ",\"focus\":" + bool_json(s.focus() == w.hwnd);
    // What a picture of the window needs to find its controls: the dialog base units that
    // laid them out and where the client area, which their rectangles count from, begins.
    Metrics m = metrics();
    POINT origin = client_origin(w);
    out += ",\"base_units\":[" + std::to_string(m.char_width) + "," + std::to_string(m.char_height) +
           "],\"client_origin\":[" + std::to_string(origin.x) + "," + std::to_string(origin.y) + "]";
    // A menu handle that resolves to no object leaves "menu" out.
    if (w.menu)
        if (MenuObject* m = menu_object(w.menu))
            out += ",\"menu\":" + menu_json(m->menu.items);
    out += ",\"children\":[";
    bool first = true;
    for (HWND h : w.children)
        if (Window* c = s.window(h)) {
            out += (first ? "" : ",") + control_json(*c);
            first = false;
        }
    return out + "]}";
}

} // namespace win16::user::automation
