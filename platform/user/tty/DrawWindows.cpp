// The whole screen redrawn, and the frame, caption and view of each top-level window.
#include "TtyBackend.h"

#include "../Menu.h"

#include <algorithm>

namespace win16::user {

using tty::cells_of;
using tty::Fit;
using tty::fit_layout;
using tty::layout;

// Returns the windows from bottom to top. m_z keeps the stacking between calls: closed windows
// drop out, new ones go on top and the active one moves to the end. The tiers are applied to a
// copy, so they do not disturb that remembered order.
std::vector<HWND> TtyBackend::z_order()
{
    auto& s = State::get();
    std::vector<HWND> tops = s.top_levels();
    std::erase_if(m_z, [&](HWND h) { return std::find(tops.begin(), tops.end(), h) == tops.end(); });
    for (HWND h : tops)
        if (std::find(m_z.begin(), m_z.end(), h) == m_z.end())
            m_z.push_back(h);
    if (HWND a = s.active(); a) {
        std::erase(m_z, a);
        m_z.push_back(a);
    }
    std::vector<HWND> order = m_z;
    // Owned windows over their owners; another program's box over everything of this one.
    auto tier = [&](HWND h) {
        Window* w = s.window(h);
        return !w ? 0 : (w->box && w->box->peer_pid) ? 2 : w->owner ? 1 : 0;
    };
    // The sort must be stable to keep the m_z order within a tier. An owned window thus stays
    // above an active one that has no owner.
    std::stable_sort(order.begin(), order.end(), [&](HWND a, HWND b) { return tier(a) < tier(b); });
    return order;
}

// Paints from the bottom window up, so that later ones cover earlier ones, and rebuilds the region
// lists in the same order.
void TtyBackend::redraw()
{
    m_dirty = false;
    std::lock_guard lock(m_terminal);
    if (!m_screen.is_open())
        return;
    m_status_row = m_screen.rows() - 1;
    auto& s = State::get();
    m_regions.clear();
    m_menu_regions.clear();
    m_close_boxes.clear();
    // Stays at -1 unless a control places the cursor during the drawing.
    m_cursor_row = -1;
    m_screen.clear(Attr::Desktop);
    // These outlive a single redraw, unlike the regions above, so the entries of windows that no
    // longer exist have to be removed here.
    std::erase_if(m_views, [&](const auto& v) { return !s.window(v.first); });
    std::erase_if(m_refit, [&](HWND h) { return !s.window(h); });
    std::erase_if(m_wrap_cols, [&](const auto& e) { return !s.window(e.first); });
    for (HWND h : z_order()) {
        Window* w = s.window(h);
        if (w && w->visible())
            draw_top(*w);
    }
    // After all windows, because the popup lies over them and needs the bar position that
    // draw_menu_bar noted.
    if (s.m_menu.bar >= 0)
        draw_menu();
    draw_status();
    m_screen.cursor(m_cursor_row, m_cursor_col);
    m_screen.flush();
}

// The caption between the frame's controls: centred, and cut with an ellipsis before it
// would reach the close box (the same room is kept on the right, so that it stays centred).
void TtyBackend::draw_caption(const Cells& c, const std::string& text, Attr frame, bool close_box)
{
    int margin = close_box ? 5 : 2; // the corner, "[x]" and one cell of the frame's line
    // A frame 30 wide with a close box leaves 30 - 10 - 2 = 18 cells for the text.
    int room = c.width - 2 * margin - 2; // less the blank on either side of the caption
    if (room < 1)
        return;
    std::string caption = text;
    if (int(caption.size()) > room) {
        // 0x85 is the ellipsis in Windows-1252 and takes one cell; where the terminal lacks it,
        // three dots do. Of 18 cells the text then keeps 17 or 15.
        std::string mark = m_screen.charset().has('\x85') ? "\x85" : "...";
        int keep = room - int(mark.size());
        if (keep < 1)
            return;
        caption.resize(size_t(keep));
        // Blanks at the cut are dropped, so that the mark follows a word directly.
        while (!caption.empty() && caption.back() == ' ')
            caption.pop_back();
        caption += mark;
    }
    caption = " " + caption + " ";
    m_screen.put(c.row, c.col + (c.width - int(caption.size())) / 2, caption, frame);
}

// A control's cells pass through three steps: layout places them in the client area, squeeze maps
// them to the rows that fit_layout kept, and taking off the view's offset and adding the client
// corner makes them screen cells.
void TtyBackend::draw_top(Window& w)
{
    auto& s = State::get();
    Cells c = cells_of(w.rect, 0, 0);
    MenuObject* menu = w.menu && w.kind == Kind::Window ? menu_object(w.menu) : nullptr;
    int menu_rows = menu ? 1 : 0;
    int rows = std::max(0, c.height - 2 - menu_rows), cols = std::max(0, c.width - 2);
    auto placed = layout(w, 0, 0, Cells{0, 0, rows, cols});

    // A dialog or box keeps to the screen (the main window is sized to it already).
    int screen_rows = m_screen.rows() - 1, screen_cols = m_screen.cols();
    // A main window is limited to its own size; a dialog or box may use the screen less the status
    // row, its frame and any menu row.
    Fit fit = fit_layout(placed, rows, cols, w.kind == Kind::Window ? rows : screen_rows - 2 - menu_rows,
                         w.kind == Kind::Window ? cols : screen_cols - 2);
    View& view = m_views[w.hwnd];
    bool fitted = fit.rows != rows || fit.view_rows != rows || fit.view_cols != cols;
    if (fitted) {
        c.height = fit.view_rows + 2 + menu_rows;
        c.width = fit.view_cols + 2;
        // A window whose size changed is centred anew: height 15 on 23 usable rows starts at row
        // 4.
        c.row = std::max(0, (screen_rows - c.height) / 2);
        c.col = std::max(0, (screen_cols - c.width) / 2);
        m_refit.insert(w.hwnd);
    }
    // fit.row_of gives a laid-out row's new place, or a negative number if it was taken out. Both
    // ends move inwards to rows that were kept: if row 4 of rows 4 to 6 is gone and 5 and 6 became
    // 3 and 4, the result is row 3, height 2. With no row left it returns empty cells, which the
    // users below skip.
    auto squeeze = [&](Cells cell) {
        int top = std::max(0, cell.row), bottom = std::min(rows - 1, cell.row + cell.height - 1);
        while (top <= bottom && fit.row_of[size_t(top)] < 0)
            ++top;
        while (bottom >= top && fit.row_of[size_t(bottom)] < 0)
            --bottom;
        if (top > bottom)
            return Cells{};
        return Cells{fit.row_of[size_t(top)], cell.col, fit.row_of[size_t(bottom)] - fit.row_of[size_t(top)] + 1,
                     cell.width};
    };
    // The view follows the focus.
    for (const auto& [child, cell] : placed)
        if (child->hwnd == s.focus() || (s.focus() && s.window(s.focus()) && s.window(s.focus())->parent == child->hwnd)) {
            // The focus may also be one level down, in a child of a placed control; the view then
            // follows that control.
            Cells f = squeeze(cell);
            if (f.height <= 0)
                break;
            // Scrolls no further than needed: with ten rows in view from 0, a control at row 12,
            // two high, moves the view to 4. For a control taller than the view, the min shows its
            // top.
            if (f.row < view.dy)
                view.dy = f.row;
            else if (f.row + f.height > view.dy + fit.view_rows)
                view.dy = std::min(f.row, f.row + f.height - fit.view_rows);
            if (f.col < view.dx)
                view.dx = f.col;
            else if (f.col + f.width > view.dx + fit.view_cols)
                view.dx = std::min(f.col, f.col + f.width - fit.view_cols);
        }
    // The offset is kept from earlier redraws and may be too large for the present layout or
    // screen.
    view.dy = std::clamp(view.dy, 0, std::max(0, fit.rows - fit.view_rows));
    view.dx = std::clamp(view.dx, 0, std::max(0, fit.cols - fit.view_cols));

    bool active = s.active() == w.hwnd;
    Attr frame = active ? Attr::FrameActive : Attr::Frame;
    m_screen.fill(c.row, c.col, c.height, c.width, Attr::Window);
    m_screen.box(c.row, c.col, c.height, c.width, frame, active);
    bool close_box = w.style & WS_SYSMENU || w.kind != Kind::Window;
    if (close_box) {
        m_screen.put(c.row, c.col + 1, "[x]", frame);
        m_close_boxes.push_back({w.hwnd, Cells{c.row, c.col + 1, 1, 3}});
    }
    draw_caption(c, w.text, frame, close_box);
    int client_row = c.row + 1;
    int client_col = c.col + 1;
    // Recorded before the controls inside it, the same order draw_control keeps for parents and
    // children.
    m_regions.push_back({w.hwnd, c});
    if (menu) {
        draw_menu_bar(w, menu->menu, client_row, client_col, c.width - 2);
        ++client_row;
    }
    // Arrows on the frame show that more of the dialog lies beyond the view.
    if (view.dy > 0)
        m_screen.arrow(client_row, c.col + c.width - 1, true, frame);
    if (view.dy + fit.view_rows < fit.rows)
        m_screen.arrow(client_row + fit.view_rows - 1, c.col + c.width - 1, false, frame);
    if (view.dx > 0)
        m_screen.put(c.row + c.height - 1, c.col + 1, "<", frame);
    if (view.dx + fit.view_cols < fit.cols)
        m_screen.put(c.row + c.height - 1, c.col + c.width - 2, ">", frame);
    for (auto& [child, cell] : placed) {
        Cells shown = squeeze(cell);
        if (shown.height <= 0)
            continue;
        shown.row -= view.dy;
        shown.col -= view.dx;
        if (shown.row < 0 || shown.col < 0 || shown.row >= fit.view_rows || shown.col >= fit.view_cols)
            continue; // a control that starts outside the view is not drawn in part
        // A control that starts in the view but reaches past it is cut at the bottom and right
        // edges.
        shown.height = std::min(shown.height, fit.view_rows - shown.row);
        shown.width = std::min(shown.width, fit.view_cols - shown.col);
        shown.row += client_row;
        shown.col += client_col;
        draw_control(*child, shown);
    }
}

// The parent's origin is already a screen position, so the cells from layout are drawn as they
// come, with no squeezing or scrolling of their own.
void TtyBackend::draw_children(Window& parent, int origin_row, int origin_col, const Cells& clip)
{
    for (auto& [child, cells] : layout(parent, origin_row, origin_col, clip))
        draw_control(*child, cells);
}

} // namespace win16::user
