// The LISTBOX class: a list of texts with one selection, scrolling, and the LBN_ notifications
// for a list box with LBS_NOTIFY.
#include "Window.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

using namespace win16::user;

namespace {

// The borders take their share of the height before whole rows are counted: 100 pixels with
// borders of 1 and rows of 16 give 6. The result is at least 1, so paging always moves.
int rows_of(const Window& w)
{
    Metrics m = metrics();
    int height = w.rect.bottom - w.rect.top - ((w.style & WS_BORDER) ? 2 * m.border_y : 0);
    return std::max(1, height / m.char_height);
}

// Scrolls by the least that shows the selection: with 5 rows and top 0, selecting item 7 makes top
// 3. The clamp then keeps empty rows from showing below the last item while there are items above
// to fill them.
void keep_visible(Window& w)
{
    auto& c = w.ctl;
    int rows = rows_of(w);
    if (c.cursel >= 0) {
        if (c.cursel < c.top)
            c.top = c.cursel;
        if (c.cursel >= c.top + rows)
            c.top = c.cursel - rows + 1;
    }
    int max_top = std::max(0, int(c.items.size()) - rows);
    c.top = std::clamp(c.top, 0, max_top);
}

void notify(Window& w, WORD code)
{
    if (w.style & LBS_NOTIFY)
        notify_parent(w, code);
}

// The first item after `start` (wrapping round; -1 searches from the top) that matches.
int find_item(const Window& w, int start, const char* text, bool exact)
{
    int n = int(w.ctl.items.size());
    if (!text || n == 0)
        return LB_ERR;
    size_t len = std::strlen(text);
    // A start outside the list counts as -1, so the search begins at the top.
    if (start < -1 || start >= n)
        start = -1;
    for (int k = 1; k <= n; ++k) {
        // The start item is tried last, after wrapping round: with 3 items and start 1 the order
        // is 2, 0, 1. A sole match that is already selected is therefore still found.
        int i = (start + k) % n;
        const std::string& item = w.ctl.items[size_t(i)].text;
        if (exact ? ::strcasecmp(item.c_str(), text) == 0
                  : ::strncasecmp(item.c_str(), text, len) == 0)
            return i;
    }
    return LB_ERR;
}

int insert_item(Window& w, int index, const char* text)
{
    auto& items = w.ctl.items;
    std::string t = text ? text : "";
    if (index < 0 || index > int(items.size()))
        index = int(items.size());
    // A place before the end is kept as given, even in a sorted list. Otherwise the text goes
    // after those that compare equal without regard to case: "Apple" added to "apple" and "pear"
    // gets index 1.
    if ((w.style & LBS_SORT) && index == int(items.size())) {
        index = 0;
        while (index < int(items.size()) && ::strcasecmp(items[size_t(index)].text.c_str(), t.c_str()) <= 0)
            ++index;
    }
    items.insert(items.begin() + index, ListItem{t, 0});
    // The selection stays with its item: inserting at 2 while item 2 is selected moves the
    // selection to 3. With no selection, -1 is below any index and stays.
    if (w.ctl.cursel >= index)
        ++w.ctl.cursel;
    State::get().changed();
    return index;
}

// Used for the keyboard. The target is clamped, so callers may step past either end, and nothing
// is sent when the selection stays where it is. The parent may destroy the list box in
// LBN_SELCHANGE, so callers return straight after this.
void move_selection(Window& w, int to)
{
    if (w.ctl.items.empty())
        return;
    to = std::clamp(to, 0, int(w.ctl.items.size()) - 1);
    if (to == w.ctl.cursel)
        return;
    w.ctl.cursel = to;
    keep_visible(w);
    State::get().changed();
    notify(w, LBN_SELCHANGE);
}

} // namespace

namespace win16::user {

// Selects for automation and returns an error text, or an empty string if there is none. Unlike
// move_selection it sends LBN_SELCHANGE even when the item was already selected.
std::string select_list_item(HWND hwnd, int index, bool double_click)
{
    auto& s = State::get();
    Window* w = s.window(hwnd);
    if (!w)
        return "no such list box";
    if (index < 0 || index >= int(w->ctl.items.size()))
        return "no such item";
    s.set_focus(hwnd);
    // Handlers run by the focus change may have destroyed the list box.
    if (!(w = s.window(hwnd)))
        return {};
    w->ctl.cursel = index;
    keep_visible(*w);
    s.changed();
    notify(*w, LBN_SELCHANGE);
    if (double_click)
        if ((w = s.window(hwnd)))
            notify(*w, LBN_DBLCLK);
    return {};
}

} // namespace win16::user

LRESULT win16::user::ListBoxProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    auto& c = w->ctl;
    // Taken once on entry, so a case that adds or removes items must ask the list for its size
    // again.
    int count = int(c.items.size());
    // Read as a signed 16-bit number, so that 0xFFFF arrives as -1.
    int index = int(short(wParam));
    switch (msg) {
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_ADDSTRING:
        return insert_item(*w, -1, reinterpret_cast<const char*>(lParam));
    case LB_INSERTSTRING:
        return insert_item(*w, index < 0 ? count : std::min(index, count), reinterpret_cast<const char*>(lParam));
    case LB_DELETESTRING:
        if (index < 0 || index >= count)
            return LB_ERR;
        c.items.erase(c.items.begin() + index);
        // Deleting the selected item leaves no selection; deleting one above it moves the index
        // down with its item, from 4 to 3 when item 2 goes.
        if (c.cursel == index)
            c.cursel = -1;
        else if (c.cursel > index)
            --c.cursel;
        keep_visible(*w);
        s.changed();
        return LRESULT(c.items.size());
    case LB_RESETCONTENT:
        c.items.clear();
        c.cursel = -1;
        c.top = 0;
        s.changed();
        return 0;
    case LB_SETCURSEL:
        // An index outside the list also clears the selection. -1 is a valid request to clear it,
        // yet it returns LB_ERR as well. No LBN_SELCHANGE is sent for a change the program makes
        // by message.
        if (index < -1 || index >= count) {
            c.cursel = -1;
            s.changed();
            return LB_ERR;
        }
        c.cursel = index;
        keep_visible(*w);
        s.changed();
        return index < 0 ? LB_ERR : index;
    case LB_GETCURSEL:
        return c.cursel < 0 ? LB_ERR : c.cursel;
    case LB_GETSEL:
        return (index >= 0 && index < count) ? (index == c.cursel ? 1 : 0) : LB_ERR;
    case LB_GETTEXT: {
        if (index < 0 || index >= count || !lParam)
            return LB_ERR;
        const std::string& t = c.items[size_t(index)].text;
        // The terminating zero is copied too, so the caller's buffer needs one byte more than
        // LB_GETTEXTLEN reports.
        std::memcpy(reinterpret_cast<char*>(lParam), t.c_str(), t.size() + 1);
        return LRESULT(t.size());
    }
    case LB_GETTEXTLEN:
        return (index >= 0 && index < count) ? LRESULT(c.items[size_t(index)].text.size()) : LB_ERR;
    case LB_GETCOUNT:
        return count;
    case LB_FINDSTRING:
        return find_item(*w, index, reinterpret_cast<const char*>(lParam), false);
    case LB_FINDSTRINGEXACT:
        return find_item(*w, index, reinterpret_cast<const char*>(lParam), true);
    case LB_SELECTSTRING: {
        int found = find_item(*w, index, reinterpret_cast<const char*>(lParam), false);
        // When nothing matches, the old selection is kept.
        if (found != LB_ERR) {
            c.cursel = found;
            keep_visible(*w);
            s.changed();
        }
        return found;
    }
    case LB_GETTOPINDEX:
        return c.top;
    case LB_SETTOPINDEX:
        // Index 0 is accepted even for an empty list.
        if (index < 0 || index >= std::max(1, count))
            return LB_ERR;
        c.top = index;
        keep_visible(*w);
        s.changed();
        return 0;
    case LB_GETITEMDATA:
        return (index >= 0 && index < count) ? c.items[size_t(index)].data : LB_ERR;
    case LB_SETITEMDATA:
        if (index < 0 || index >= count)
            return LB_ERR;
        c.items[size_t(index)].data = lParam;
        return 0;
    case WM_KEYDOWN:
        switch (wParam) {
        case VK_UP:
            // Without a selection, Up and Down both choose the first item.
            move_selection(*w, c.cursel < 0 ? 0 : c.cursel - 1);
            return 0;
        case VK_DOWN:
            move_selection(*w, c.cursel < 0 ? 0 : c.cursel + 1);
            return 0;
        case VK_PRIOR:
            move_selection(*w, c.cursel - rows_of(*w));
            return 0;
        case VK_NEXT:
            // Without a selection, Page Down goes to the last row of the first page: item 4 with 5
            // rows.
            move_selection(*w, c.cursel < 0 ? rows_of(*w) - 1 : c.cursel + rows_of(*w));
            return 0;
        case VK_HOME:
            move_selection(*w, 0);
            return 0;
        case VK_END:
            move_selection(*w, count - 1);
            return 0;
        }
        return 0;
    case WM_CHAR: {
        // A letter moves to the next item that starts with it.
        char text[2] = {char(wParam), 0};
        if (static_cast<unsigned char>(text[0]) < 0x20)
            return 0;
        // Searching on from the selection makes a repeated letter step through all items that
        // start with it and then wrap round.
        int found = find_item(*w, c.cursel, text, false);
        if (found != LB_ERR)
            move_selection(*w, found);
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        s.set_focus(hWnd);
        if (!(w = s.window(hWnd)))
            return 0;
        Metrics m = metrics();
        int y = short(HIWORD(lParam)) - ((w->style & WS_BORDER) ? m.border_y : 0);
        // Division rounds towards zero, so a point 5 pixels above the first row would count as row
        // 0 without the separate test.
        int row = y < 0 ? -1 : y / m.char_height;
        int at = w->ctl.top + row;
        if (at < 0 || at >= int(w->ctl.items.size()))
            return 0;
        // A click on the selected item sends no LBN_SELCHANGE, but a double click on it still
        // sends LBN_DBLCLK below.
        if (at != w->ctl.cursel) {
            w->ctl.cursel = at;
            keep_visible(*w);
            s.changed();
            notify(*w, LBN_SELCHANGE);
        }
        // The parent may have destroyed the list box while handling LBN_SELCHANGE, so it is looked
        // up again.
        if (msg == WM_LBUTTONDBLCLK)
            if ((w = s.window(hWnd)))
                notify(*w, LBN_DBLCLK);
        return 0;
    }
    case WM_VSCROLL: {
        int rows = rows_of(*w);
        // Codes 0 to 3 are line up, line down, page up and page down; others do not move the list.
        // Only the view scrolls, so the selection may go out of sight.
        int delta = wParam == 0 ? -1 : wParam == 1 ? 1 : wParam == 2 ? -rows : wParam == 3 ? rows : 0;
        c.top = std::clamp(c.top + delta, 0, std::max(0, count - rows));
        s.changed();
        return 0;
    }
    case WM_SIZE:
        // A taller box may leave the old top too far down: 10 items with none selected and top 6
        // go to top 2 when 8 rows fit.
        keep_visible(*w);
        return 0;
    case WM_SETFOCUS:
        s.changed();
        notify(*w, LBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        s.changed();
        notify(*w, LBN_KILLFOCUS);
        return 0;
    default:
        return DefWindowProc(hWnd, msg, wParam, lParam);
    }
}
