#include "Layout.h"

#include <algorithm>

namespace win16::user::tty {

namespace {

// The cells a control's text needs on one row, or 0 when its rectangle is all it gets.
int text_cells(const Window& c)
{
    std::string label = c.style & SS_NOPREFIX && equal_nocase(c.class_name, "STATIC") ? c.text : strip_mnemonic(c.text);
    DWORD type = c.style & 0x0F;
    if (c.text.find('\n') != std::string::npos)
        return 0;
    if (equal_nocase(c.class_name, "STATIC"))
        return type == SS_LEFT || type == SS_LEFTNOWORDWRAP ? int(label.size()) : 0;
    if (!equal_nocase(c.class_name, "BUTTON"))
        return 0;
    switch (type) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON:
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        return int(label.size()) + 4; // "[ ] " before a check box's text, brackets around a button's
    default:
        return 0;
    }
}

bool is_group_box(const Window& c)
{
    return equal_nocase(c.class_name, "BUTTON") && (c.style & 0x0F) == BS_GROUPBOX;
}

} // namespace

Cells cells_of(const RECT& r, int origin_row, int origin_col)
{
    // Places round to the nearest cell (a field at 7 dialog units sits on the row of a label
    // at 8); sizes round down, so that neighbours do not overlap.
    auto round_div = [](int v, int d) { return v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d); };
    Cells c;
    c.row = origin_row + round_div(r.top, kCellHeight);
    c.col = origin_col + round_div(r.left, kCellWidth);
    c.height = std::max(1, (r.bottom - r.top) / kCellHeight);
    c.width = std::max(1, (r.right - r.left) / kCellWidth);
    return c;
}

Fit fit_layout(const std::vector<std::pair<Window*, Cells>>& placed, int rows, int cols,
               int room_rows, int room_cols)
{
    Fit f;
    std::vector<bool> used(size_t(std::max(0, rows)), false);
    auto mark = [&](int r) {
        if (r >= 0 && r < rows)
            used[size_t(r)] = true;
    };
    for (const auto& [c, cell] : placed) {
        if (is_group_box(*c)) { // its frame holds its top and bottom rows only
            mark(cell.row);
            mark(cell.row + cell.height - 1);
            continue;
        }
        for (int r = cell.row; r < cell.row + cell.height; ++r)
            mark(r);
    }
    std::vector<bool> dropped(used.size(), false);
    int shown = rows;
    while (shown > room_rows) {
        // The longest run of blank rows left; one row of it goes.
        int best_end = -1, best_len = 0, len = 0;
        for (int r = 0; r < rows; ++r) {
            if (used[size_t(r)]) {
                len = 0;
                continue;
            }
            if (!dropped[size_t(r)] && ++len > best_len) {
                best_len = len;
                best_end = r;
            }
        }
        if (best_end < 0)
            break;
        dropped[size_t(best_end)] = true;
        --shown;
    }
    f.row_of.resize(used.size());
    int at = 0;
    for (int r = 0; r < rows; ++r)
        f.row_of[size_t(r)] = dropped[size_t(r)] ? -1 : at++;
    f.rows = shown;
    f.cols = cols;
    f.view_rows = std::min(shown, room_rows);
    f.view_cols = std::min(cols, room_cols);
    return f;
}

// Where each visible child goes, in cells: its rectangle, kept inside its parent, and
// widened where its text needs more room than the template gave it (terminal cells are
// wider than the average letter it was laid out for) and the cells beside it are free. A
// label or check box grows to the right, a button to both sides; none grows over another
// control or a group box's frame.
std::vector<std::pair<Window*, Cells>> layout(Window& parent, int origin_row, int origin_col, const Cells& clip)
{
    auto& s = State::get();
    std::vector<std::pair<Window*, Cells>> out;
    for (HWND ch : parent.children) {
        Window* c = s.window(ch);
        if (!c || !c->visible())
            continue;
        Cells cell = cells_of(c->rect, origin_row, origin_col);
        cell.height = std::min(cell.height, clip.row + clip.height - cell.row);
        cell.width = std::min(cell.width, clip.col + clip.width - cell.col);
        if (cell.height > 0 && cell.width > 0)
            out.push_back({c, cell});
    }
    for (size_t i = 0; i < out.size(); ++i) {
        Window& c = *out[i].first;
        Cells& cell = out[i].second;
        int need = text_cells(c);
        if (need <= cell.width)
            continue;
        // The free cells on this control's rows, left and right of it.
        int left = clip.col, right = clip.col + clip.width;
        auto block = [&](int from, int to) { // cells [from, to) are taken
            if (to <= cell.col)
                left = std::max(left, to);
            else if (from >= cell.col + cell.width)
                right = std::min(right, from);
        };
        for (size_t j = 0; j < out.size(); ++j) {
            const Cells& o = out[j].second;
            if (j == i || o.row >= cell.row + cell.height || cell.row >= o.row + o.height)
                continue;
            bool inside = is_group_box(*out[j].first) && cell.col > o.col && cell.col + cell.width < o.col + o.width;
            if (inside) {
                block(o.col, o.col + 1);
                block(o.col + o.width - 1, o.col + o.width);
            } else {
                block(o.col, o.col + o.width);
            }
        }
        int extra = need - cell.width;
        int grow_right = std::min(extra, right - (cell.col + cell.width));
        int grow_left = 0;
        DWORD type = c.style & 0x0F;
        if (equal_nocase(c.class_name, "BUTTON") && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)) {
            grow_left = std::min((extra + 1) / 2, cell.col - left);
            grow_right = std::min(extra - grow_left, right - (cell.col + cell.width));
            grow_left = std::min(extra - grow_right, cell.col - left);
        }
        cell.col -= std::max(0, grow_left);
        cell.width += std::max(0, grow_left) + std::max(0, grow_right);
    }
    return out;
}

} // namespace win16::user::tty
