// The tty backend: the program's windows full screen in a terminal. Dialog units become cells
// (4 across and 8 down make one), so dialogs appear as their templates lay them out. F10 or an
// Alt+letter opens the menu bar, the mouse clicks and double-clicks, a resize redraws, and the
// focus is always drawn. The view below draws through Screen and reads through read_input;
// it never touches the terminal library itself.
#include "../Automation.h"
#include "../Backend.h"
#include "../Menu.h"
#include "../Window.h"
#include "Input.h"
#include "Screen.h"

#include "win16/core/EventLoop.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <unistd.h>

namespace win16::user {

namespace {

using tty::Attr;
using tty::InputEvent;
using win16::res::MenuItem;

int g_resize_pipe[2] = {-1, -1};
tty::Screen* g_screen = nullptr;
BusyWatch* g_busy = nullptr;

void on_winch(int)
{
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_resize_pipe[1], &c, 1);
}

void on_fatal(int sig)
{
    if (g_screen)
        g_screen->close();
    Automation::unlink_at_signal(); // nobody serves the desktop from here any more
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct Cells {
    int row = 0, col = 0, height = 0, width = 0;
    bool contains(int r, int c) const { return r >= row && r < row + height && c >= col && c < col + width; }
};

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

std::string before_tab(const std::string& s) { return s.substr(0, s.find('\t')); }
std::string after_tab(const std::string& s)
{
    size_t t = s.find('\t');
    return t == std::string::npos ? "" : s.substr(t + 1);
}

// The position of the mnemonic letter in the text without its '&' markers, or -1.
int mnemonic_index(const std::string& text)
{
    int out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                ++i;
                ++out;
                continue;
            }
            return i + 1 < text.size() ? out : -1;
        }
        ++out;
    }
    return -1;
}

const char* system_icon_glyph(HICON icon)
{
    switch (icon) {
    case 32513:
        return "(X)";
    case 32514:
        return "(?)";
    case 32515:
        return "/!\\";
    case 32516:
        return "(i)";
    default:
        return "[#]";
    }
}

class TtyBackend final : public Backend {
public:
    bool start()
    {
        if (!m_screen.open())
            return false;
        g_screen = &m_screen;
        std::atexit([] {
            if (g_busy)
                g_busy->stop();
            if (g_screen)
                g_screen->close();
        });
        // SIGTERM and SIGHUP are requests to end, which close the main window.
        for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
            std::signal(sig, on_fatal);
        auto& loop = EventLoop::current();
        m_input = loop.add_notifier(0, POLLIN, [this](short) { on_input(); });
        if (::pipe2(g_resize_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
            struct sigaction sa {};
            sa.sa_handler = on_winch;
            sa.sa_flags = SA_RESTART;
            struct sigaction old {};
            ::sigaction(SIGWINCH, &sa, &old);
            m_resize = loop.add_notifier(g_resize_pipe[0], POLLIN, [this](short) {
                char buf[64];
                while (::read(g_resize_pipe[0], buf, sizeof buf) > 0) {
                }
                resized();
            });
        }
        changed();
        // Boxes that headless programs of the desktop show already come up here too.
        loop.defer([] { mirror_existing_boxes(); });
        m_busy = std::make_unique<BusyWatch>(State::get().m_activity, [this](bool busy) { show_busy(busy); });
        g_busy = m_busy.get();
        return true;
    }

    const char* name() const override { return "tty"; }

    int line_fit(const Window& edit, const std::string& text) const override
    {
        auto it = m_wrap_cols.find(edit.hwnd);
        if (it == m_wrap_cols.end())
            return -1;
        return std::min(it->second, std::max(1, int(text.size())));
    }

    std::optional<RECT> screen() const override
    {
        return RECT{0, 0, m_screen.cols() * kCellWidth, (m_screen.rows() - 1) * kCellHeight};
    }

    void changed() override
    {
        if (m_dirty)
            return;
        m_dirty = true;
        EventLoop::current().defer([this] { redraw(); });
    }

    void beep() override { m_screen.beep(); }
    void box_opened(Window&) override { changed(); }
    void box_closed(Window&) override { changed(); }

private:
    struct Region {
        HWND hwnd;
        Cells cells;
    };
    // Where the view of a dialog larger than the screen stands, in cells of its layout.
    struct View {
        int dy = 0, dx = 0;
    };
    struct MenuRegion {
        int bar;
        int item; // -1 for the bar item itself
        Cells cells;
    };

    // ---- drawing ----

    std::vector<HWND> z_order()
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
        std::stable_sort(order.begin(), order.end(), [&](HWND a, HWND b) { return tier(a) < tier(b); });
        return order;
    }

    // On the busy watcher's thread: the mark goes over the status line while the program's own
    // thread is busy elsewhere (and cannot draw), and is drawn over again once it is back.
    void show_busy(bool busy)
    {
        std::lock_guard lock(m_terminal);
        if (!m_screen.is_open())
            return;
        if (busy) {
            // Blank to the end of the first key hint, so that none of its letters stay beside the mark.
            std::string mark = " Busy... ";
            mark.resize(std::max<size_t>(mark.size(), m_first_hint_width), ' ');
            tty::Screen::overlay(m_status_row, mark);
            return;
        }
        m_main_loop->defer([this] {
            m_screen.forget_line(m_status_row);
            changed();
        });
    }

    void redraw()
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
        m_cursor_row = -1;
        m_screen.clear(Attr::Desktop);
        std::erase_if(m_views, [&](const auto& v) { return !s.window(v.first); });
        std::erase_if(m_refit, [&](HWND h) { return !s.window(h); });
        std::erase_if(m_wrap_cols, [&](const auto& e) { return !s.window(e.first); });
        for (HWND h : z_order()) {
            Window* w = s.window(h);
            if (w && w->visible())
                draw_top(*w);
        }
        if (s.m_menu.bar >= 0)
            draw_menu();
        draw_status();
        m_screen.cursor(m_cursor_row, m_cursor_col);
        m_screen.flush();
    }

    void draw_label(int row, int col, const std::string& text, Attr attr, int width, DWORD align, bool prefix = true)
    {
        std::string plain = prefix ? strip_mnemonic(text) : text;
        int len = std::min<int>(int(plain.size()), width);
        int at = col;
        if (align == SS_CENTER)
            at = col + std::max(0, (width - len) / 2);
        else if (align == SS_RIGHT)
            at = col + std::max(0, width - len);
        m_screen.put(row, at, plain, attr, width - (at - col));
        int mi = prefix ? mnemonic_index(text) : -1;
        if (mi >= 0 && mi < len && attr != Attr::Disabled && attr != Attr::MenuGrayed)
            m_screen.put_char(row, at + mi, plain[size_t(mi)], mnemonic_attr(attr));
    }

    // The mnemonic letter keeps the background of the text around it.
    static Attr mnemonic_attr(Attr attr)
    {
        switch (attr) {
        case Attr::Menu:
            return Attr::MenuMnemonic;
        case Attr::MenuSelected:
            return Attr::MenuSelectedMnemonic;
        case Attr::Button:
        case Attr::ButtonDefault:
            return Attr::ButtonMnemonic;
        case Attr::Focus:
        case Attr::Selected:
            return Attr::FocusMnemonic;
        default:
            return Attr::Mnemonic;
        }
    }

    // The caption between the frame's controls: centred, and cut with an ellipsis before it
    // would reach the close box (the same room is kept on the right, so that it stays centred).
    void draw_caption(const Cells& c, const std::string& text, Attr frame, bool close_box)
    {
        int margin = close_box ? 5 : 2; // the corner, "[x]" and one cell of the frame's line
        int room = c.width - 2 * margin - 2; // less the blank on either side of the caption
        if (room < 1)
            return;
        std::string caption = text;
        if (int(caption.size()) > room) {
            std::string mark = m_screen.charset().has('\x85') ? "\x85" : "...";
            int keep = room - int(mark.size());
            if (keep < 1)
                return;
            caption.resize(size_t(keep));
            while (!caption.empty() && caption.back() == ' ')
                caption.pop_back();
            caption += mark;
        }
        caption = " " + caption + " ";
        m_screen.put(c.row, c.col + (c.width - int(caption.size())) / 2, caption, frame);
    }

    // How a dialog or box larger than the screen is shown: first without the blank rows of
    // its layout (the longest runs of them first), so that every control keeps its size and
    // its text; if that is not enough, through a view that scrolls to the focused control.
    struct Fit {
        std::vector<int> row_of; // each layout row's row in the squeezed layout, -1 when dropped
        int rows = 0, cols = 0;  // the squeezed layout's size
        int view_rows = 0, view_cols = 0;
    };

    static Fit fit_layout(const std::vector<std::pair<Window*, Cells>>& placed, int rows, int cols,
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

    void draw_top(Window& w)
    {
        auto& s = State::get();
        Cells c = cells_of(w.rect, 0, 0);
        MenuObject* menu = w.menu && w.kind == Kind::Window ? menu_object(w.menu) : nullptr;
        int menu_rows = menu ? 1 : 0;
        int rows = std::max(0, c.height - 2 - menu_rows), cols = std::max(0, c.width - 2);
        auto placed = layout(w, 0, 0, Cells{0, 0, rows, cols});

        // A dialog or box keeps to the screen (the main window is sized to it already).
        int screen_rows = m_screen.rows() - 1, screen_cols = m_screen.cols();
        Fit fit = fit_layout(placed, rows, cols, w.kind == Kind::Window ? rows : screen_rows - 2 - menu_rows,
                             w.kind == Kind::Window ? cols : screen_cols - 2);
        View& view = m_views[w.hwnd];
        bool fitted = fit.rows != rows || fit.view_rows != rows || fit.view_cols != cols;
        if (fitted) {
            c.height = fit.view_rows + 2 + menu_rows;
            c.width = fit.view_cols + 2;
            c.row = std::max(0, (screen_rows - c.height) / 2);
            c.col = std::max(0, (screen_cols - c.width) / 2);
            m_refit.insert(w.hwnd);
        }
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
                Cells f = squeeze(cell);
                if (f.height <= 0)
                    break;
                if (f.row < view.dy)
                    view.dy = f.row;
                else if (f.row + f.height > view.dy + fit.view_rows)
                    view.dy = std::min(f.row, f.row + f.height - fit.view_rows);
                if (f.col < view.dx)
                    view.dx = f.col;
                else if (f.col + f.width > view.dx + fit.view_cols)
                    view.dx = std::min(f.col, f.col + f.width - fit.view_cols);
            }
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
            shown.height = std::min(shown.height, fit.view_rows - shown.row);
            shown.width = std::min(shown.width, fit.view_cols - shown.col);
            shown.row += client_row;
            shown.col += client_col;
            draw_control(*child, shown);
        }
    }

    void draw_children(Window& parent, int origin_row, int origin_col, const Cells& clip)
    {
        for (auto& [child, cells] : layout(parent, origin_row, origin_col, clip))
            draw_control(*child, cells);
    }

    // The cells a control's text needs on one row, or 0 when its rectangle is all it gets.
    static int text_cells(const Window& c)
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

    static bool is_group_box(const Window& c)
    {
        return equal_nocase(c.class_name, "BUTTON") && (c.style & 0x0F) == BS_GROUPBOX;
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

    void draw_menu_bar(Window& w, win16::res::Menu& menu, int row, int col, int width)
    {
        m_screen.fill(row, col, 1, width, Attr::Menu);
        int at = col + 1;
        for (size_t i = 0; i < menu.items.size(); ++i) {
            const MenuItem& item = menu.items[i];
            std::string label = " " + before_tab(item.text) + " ";
            int len = int(strip_mnemonic(label).size());
            bool lit = State::get().m_menu.hwnd == w.hwnd && State::get().m_menu.bar == int(i);
            Attr attr = lit ? Attr::MenuSelected : item.grayed ? Attr::MenuGrayed : Attr::Menu;
            draw_label(row, at, label, attr, len, SS_LEFT);
            m_menu_regions.push_back({int(i), -1, Cells{row, at, 1, len}});
            if (lit) {
                m_bar_row = row;
                m_bar_col = at;
            }
            at += len;
        }
    }

    void draw_menu()
    {
        auto& s = State::get();
        const auto& m_menu = s.m_menu;
        Window* w = s.window(m_menu.hwnd);
        MenuObject* m = w ? menu_object(w->menu) : nullptr;
        if (!m || m_menu.bar < 0 || m_menu.bar >= int(m->menu.items.size()) || !m_menu.open)
            return;
        const MenuItem& bar = m->menu.items[size_t(m_menu.bar)];
        int left = 0, right = 0;
        for (const auto& item : bar.popup) {
            left = std::max(left, int(strip_mnemonic(before_tab(item.text)).size()));
            right = std::max(right, int(after_tab(item.text).size()));
        }
        int width = left + (right ? right + 3 : 0) + 4;
        int row = m_bar_row + 1, col = std::min(m_bar_col, m_screen.cols() - width - 1);
        int height = int(bar.popup.size()) + 2;
        m_screen.fill(row, col, height, width, Attr::Menu);
        m_screen.box(row, col, height, width, Attr::Menu, false);
        for (size_t i = 0; i < bar.popup.size(); ++i) {
            const MenuItem& item = bar.popup[i];
            int r = row + 1 + int(i);
            if (item.separator) {
                m_screen.hline(r, col + 1, width - 2, Attr::Menu);
                continue;
            }
            bool lit = m_menu.item == int(i);
            Attr attr = lit ? Attr::MenuSelected : item.grayed ? Attr::MenuGrayed : Attr::Menu;
            m_screen.fill(r, col + 1, 1, width - 2, attr);
            if (item.checked)
                m_screen.put(r, col + 1, "*", attr);
            draw_label(r, col + 2, before_tab(item.text), attr, left, SS_LEFT);
            if (!after_tab(item.text).empty())
                m_screen.put(r, col + width - 2 - right, after_tab(item.text), attr, right);
            m_menu_regions.push_back({m_menu.bar, int(i), Cells{r, col + 1, 1, width - 2}});
        }
    }

    void draw_control(Window& c, Cells cell)
    {
        auto& s = State::get();
        m_regions.push_back({c.hwnd, cell});
        bool focus = s.focus() == c.hwnd;
        bool enabled = IsWindowEnabled(c.hwnd) && IsWindowEnabled(s.top_level(c.hwnd));
        const std::string& cls = c.class_name;
        DWORD type = c.style & 0x0F;
        if (equal_nocase(cls, "STATIC")) {
            Attr attr = enabled ? Attr::Text : Attr::Disabled;
            if (type == SS_ICON) {
                m_screen.put(cell.row, cell.col, system_icon_glyph(c.ctl.icon), Attr::Mnemonic, cell.width);
                return;
            }
            if (type == SS_BLACKRECT || type == SS_GRAYRECT || type == SS_WHITERECT)
                return;
            bool prefix = !(c.style & SS_NOPREFIX);
            auto lines = wrap_text(c.text, std::max(1, cell.width + (prefix && c.text.find('&') != std::string::npos ? 1 : 0)));
            for (int i = 0; i < int(lines.size()) && i < cell.height; ++i)
                draw_label(cell.row + i, cell.col, lines[size_t(i)], attr, cell.width, type == SS_CENTER || type == SS_RIGHT ? type : SS_LEFT, prefix);
            return;
        }
        if (equal_nocase(cls, "BUTTON")) {
            Attr attr = !enabled ? Attr::Disabled : focus ? Attr::Focus : Attr::Text;
            if (type == BS_GROUPBOX) {
                m_screen.box(cell.row, cell.col, std::max(2, cell.height), cell.width, Attr::Text, false);
                draw_label(cell.row, cell.col + 1, " " + c.text + " ", enabled ? Attr::Text : Attr::Disabled, cell.width - 2, SS_LEFT);
                return;
            }
            if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
                std::string mark = c.ctl.checked == 2 ? "[?] " : c.ctl.checked ? "[X] " : "[ ] ";
                m_screen.put(cell.row, cell.col, mark, attr, cell.width);
                draw_label(cell.row, cell.col + 4, c.text, attr, cell.width - 4, SS_LEFT);
                if (focus)
                    set_cursor(cell.row, cell.col + 1);
                return;
            }
            if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
                m_screen.put(cell.row, cell.col, c.ctl.checked ? "(*) " : "( ) ", attr, cell.width);
                draw_label(cell.row, cell.col + 4, c.text, attr, cell.width - 4, SS_LEFT);
                if (focus)
                    set_cursor(cell.row, cell.col + 1);
                return;
            }
            bool def = type == BS_DEFPUSHBUTTON;
            Attr battr = !enabled ? Attr::Disabled : focus ? Attr::Focus : c.ctl.pushed ? Attr::Selected
                                                                     : def ? Attr::ButtonDefault : Attr::Button;
            std::string label = strip_mnemonic(c.text);
            // "[ Label ]", or "[>Label<]" for the default button; where even the free cells
            // beside it leave too little room, "[Label]", and the label cut only as a last resort.
            bool roomy = int(label.size()) + 4 <= cell.width;
            std::string open = roomy ? (def ? "[>" : "[ ") : "[", close = roomy ? (def ? "<]" : " ]") : "]";
            int pad = int(open.size());
            int shown = std::clamp(cell.width - 2 * pad, 0, int(label.size()));
            int len = shown + 2 * pad;
            int at = cell.col + std::max(0, (cell.width - len) / 2);
            int row = cell.row + (cell.height - 1) / 2;
            m_screen.put(row, at, open, battr, cell.width);
            draw_label(row, at + pad, c.text, battr, shown, SS_LEFT);
            m_screen.put(row, at + pad + shown, close, battr, int(close.size()));
            return;
        }
        if (equal_nocase(cls, "EDIT")) {
            draw_edit(c, cell, focus, enabled);
            return;
        }
        if (equal_nocase(cls, "LISTBOX")) {
            draw_list(c, cell, focus, enabled);
            return;
        }
        // A class of the program's own: its text, if any, and its children.
        m_screen.put(cell.row, cell.col, c.text, Attr::Text, cell.width);
        draw_children(c, cell.row, cell.col, cell);
    }

    void set_cursor(int row, int col)
    {
        m_cursor_row = row;
        m_cursor_col = col;
    }

    void draw_edit(Window& c, Cells cell, bool focus, bool enabled)
    {
        if (!(c.style & ES_MULTILINE)) {
            // The field's whole width is underlined, so that an empty field shows where to type.
            Attr attr = !enabled ? Attr::Disabled : focus ? Attr::LineFocus : Attr::Line;
            m_screen.fill(cell.row, cell.col, 1, cell.width, attr);
            std::string shown = c.text;
            if (c.style & ES_PASSWORD)
                shown.assign(shown.size(), '*');
            int from = std::min<int>(c.ctl.scroll_x, int(shown.size()));
            m_screen.put(cell.row, cell.col, shown.substr(size_t(from)), attr, cell.width);
            int a = std::min(c.ctl.sel_start, c.ctl.sel_end), b = std::max(c.ctl.sel_start, c.ctl.sel_end);
            if (focus && a != b) {
                int sa = std::max(a, from), sb = std::min(b, from + cell.width);
                if (sb > sa)
                    m_screen.put(cell.row, cell.col + sa - from, shown.substr(size_t(sa), size_t(sb - sa)), Attr::Selected, sb - sa);
            }
            if (focus) {
                int at = cell.col + std::clamp(c.ctl.caret - from, 0, cell.width - 1);
                if (a == b) {
                    size_t i = size_t(std::max(0, c.ctl.caret));
                    m_screen.put_char(cell.row, at, i < shown.size() ? shown[i] : ' ', Attr::Caret);
                }
                set_cursor(cell.row, at);
            }
            return;
        }
        Attr attr = !enabled ? Attr::Disabled : focus ? Attr::FieldFocus : Attr::Field;
        bool bar = c.style & WS_VSCROLL;
        int text_width = cell.width - (bar ? 1 : 0);
        // A field cut by a screen narrower than its dialog wraps at what is shown of it.
        int natural = (c.rect.right - c.rect.left) / kCellWidth - (bar ? 1 : 0);
        if (text_width < natural)
            m_wrap_cols[c.hwnd] = std::max(1, text_width);
        else
            m_wrap_cols.erase(c.hwnd);
        m_screen.fill(cell.row, cell.col, cell.height, cell.width, attr);
        auto lines = edit_lines(c);
        int first = std::clamp(c.ctl.scroll_y, 0, std::max(0, int(lines.size()) - 1));
        for (int i = 0; i < cell.height && first + i < int(lines.size()); ++i) {
            std::string line;
            for (char ch : lines[size_t(first + i)])
                if (ch == '\t')
                    line.append(8 - line.size() % 8, ' ');
                else
                    line += ch;
            m_screen.put(cell.row + i, cell.col, line, attr, text_width);
        }
        if (bar)
            m_screen.scroll_bar(cell.row, cell.col + cell.width - 1, cell.height, first, cell.height, int(lines.size()));
        if (focus) {
            if (c.style & ES_READONLY)
                set_cursor(cell.row, cell.col);
            else
                set_cursor(cell.row, cell.col); // the caret of a multi-line field is kept at its top
        }
    }

    void draw_list(Window& c, Cells cell, bool focus, bool enabled)
    {
        Attr attr = enabled ? Attr::Field : Attr::Disabled;
        if ((c.style & WS_BORDER) && cell.height >= 3 && cell.width >= 3) {
            m_screen.box(cell.row, cell.col, cell.height, cell.width, Attr::Text, false);
            cell = Cells{cell.row + 1, cell.col + 1, cell.height - 2, cell.width - 2};
        }
        int count = int(c.ctl.items.size());
        bool bar = (c.style & WS_VSCROLL) && count > cell.height;
        int text_width = cell.width - (bar ? 1 : 0);
        m_screen.fill(cell.row, cell.col, cell.height, cell.width, attr);
        for (int i = 0; i < cell.height && c.ctl.top + i < count; ++i) {
            int index = c.ctl.top + i;
            Attr a = attr;
            if (index == c.ctl.cursel)
                a = focus ? Attr::Focus : Attr::Selected;
            m_screen.fill(cell.row + i, cell.col, 1, text_width, a);
            m_screen.put(cell.row + i, cell.col, c.ctl.items[size_t(index)].text, a, text_width);
        }
        if (bar)
            m_screen.scroll_bar(cell.row, cell.col + cell.width - 1, cell.height, c.ctl.top, cell.height, count);
        if (focus) {
            int row = c.ctl.cursel >= c.ctl.top && c.ctl.cursel < c.ctl.top + cell.height ? c.ctl.cursel - c.ctl.top : 0;
            // Without a selection the focus is shown on the first row shown (as Windows draws
            // its focus rectangle there), once the list has something in it.
            if (c.ctl.cursel < 0 && c.ctl.top < count) {
                m_screen.fill(cell.row, cell.col, 1, text_width, Attr::FocusRow);
                m_screen.put(cell.row, cell.col, c.ctl.items[size_t(c.ctl.top)].text, Attr::FocusRow, text_width);
            }
            set_cursor(cell.row + row, cell.col);
        }
    }

    void draw_status()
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

    // The status text of the active window, or of the window that owns it (a dialog's main
    // window), else of the first top-level window that has one.
    static std::string program_status()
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
    static bool menu_letters(bool popup)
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
    static std::string dialog_status(Window& dlg)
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

    // ---- input ----

    void on_input()
    {
        for (const auto& e : tty::read_input(m_screen.charset())) {
            switch (e.type) {
            case InputEvent::Type::Resize:
                resized();
                break;
            case InputEvent::Type::Key:
                on_key(e);
                break;
            default:
                on_mouse(e);
                break;
            }
        }
    }

    void resized()
    {
        m_screen.refresh_size();
        auto& s = State::get();
        auto area = *screen();
        for (HWND h : s.top_levels()) {
            Window* w = s.window(h);
            if (!w)
                continue;
            if (w->kind == Kind::Window && (w->style & WS_CAPTION) && !(w->style & WS_POPUP)) {
                SetWindowPos(h, 0, 0, 0, area.right, area.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
            } else {
                // Bring a dialog or box back onto a smaller screen, and centre again one that
                // had to be fitted to a screen that has grown since (and every box, which is
                // centred by design).
                int cx = w->rect.right - w->rect.left, cy = w->rect.bottom - w->rect.top;
                bool refit = m_refit.erase(h) > 0 || w->kind == Kind::MessageBox;
                if (refit || w->rect.right > area.right || w->rect.bottom > area.bottom)
                    SetWindowPos(h, 0, std::max(0, (area.right - cx) / 2 / kCellWidth * kCellWidth),
                                 std::max(0, (area.bottom - cy) / 2 / kCellHeight * kCellHeight), 0, 0,
                                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
        changed();
    }

    void on_key(const InputEvent& e)
    {
        // The key goes to whichever window has the focus when the program takes it.
        auto& s = State::get();
        bool sys = e.alt || e.vk == VK_F10;
        LPARAM lp = key_lparam(e.ch, e.ctrl, e.shift, e.alt) | kKeyToFocus;
        s.post(0, sys ? WM_SYSKEYDOWN : WM_KEYDOWN, WPARAM(e.vk), lp);
        s.post(0, sys ? WM_SYSKEYUP : WM_KEYUP, WPARAM(e.vk), lp | (LPARAM(1) << 31) | (LPARAM(1) << 30));
        EventLoop::current().wake();
    }

    void on_mouse(const InputEvent& e)
    {
        auto& s = State::get();
        if (HWND box = s.peer_box(); box && top_under(e.row, e.col) != box) {
            // Another program's box is waiting for an answer: nothing else takes the mouse.
            if (e.type == InputEvent::Type::Click || e.type == InputEvent::Type::DoubleClick)
                m_screen.beep();
            return;
        }
        if (e.type == InputEvent::Type::Click || e.type == InputEvent::Type::DoubleClick) {
            for (auto it = m_menu_regions.rbegin(); it != m_menu_regions.rend(); ++it) {
                if (!it->cells.contains(e.row, e.col))
                    continue;
                if (s.m_menu.bar >= 0) {
                    menu_click_item(it->bar, it->item);
                    return;
                }
                HWND top = s.top_level(window_at(e.row, e.col));
                if (!top || !IsWindowEnabled(top)) {
                    m_screen.beep();
                    return;
                }
                int bar = it->bar;
                post_closure(top, [top, bar] { track_menu(top, 0, bar); });
                EventLoop::current().wake();
                return;
            }
            if (s.m_menu.bar >= 0) {
                menu_click_item(-1, -1);
                return;
            }
            for (auto it = m_close_boxes.rbegin(); it != m_close_boxes.rend(); ++it)
                if (it->cells.contains(e.row, e.col)) {
                    if (top_under(e.row, e.col) != it->hwnd)
                        break;
                    if (!IsWindowEnabled(it->hwnd)) {
                        m_screen.beep();
                        return;
                    }
                    s.post(it->hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
                    EventLoop::current().wake();
                    return;
                }
        }
        HWND hit = window_at(e.row, e.col);
        if (!hit)
            return;
        HWND top = s.top_level(hit);
        if (!IsWindowEnabled(top)) {
            m_screen.beep(); // a modal dialog is up: its owner takes no clicks
            return;
        }
        if (s.active() != top)
            s.set_active(top);
        if (hit == top)
            return;
        Cells cell{};
        for (const auto& r : m_regions)
            if (r.hwnd == hit)
                cell = r.cells;
        LPARAM lp = MAKELPARAM((e.col - cell.col) * kCellWidth, (e.row - cell.row) * kCellHeight);
        if (Window* w = s.window(hit); w && equal_nocase(w->class_name, "LISTBOX") && (w->style & WS_BORDER) && cell.height >= 3)
            lp = MAKELPARAM((e.col - cell.col) * kCellWidth, (e.row - cell.row) * kCellHeight);
        switch (e.type) {
        case InputEvent::Type::Click:
            s.post(hit, WM_LBUTTONDOWN, 1, lp);
            s.post(hit, WM_LBUTTONUP, 0, lp);
            break;
        case InputEvent::Type::DoubleClick:
            s.post(hit, WM_LBUTTONDOWN, 1, lp);
            s.post(hit, WM_LBUTTONUP, 0, lp);
            s.post(hit, WM_LBUTTONDBLCLK, 1, lp);
            s.post(hit, WM_LBUTTONUP, 0, lp);
            break;
        case InputEvent::Type::WheelUp:
        case InputEvent::Type::WheelDown:
            s.post(hit, WM_VSCROLL, e.type == InputEvent::Type::WheelUp ? 0 : 1, 0);
            break;
        default:
            break;
        }
        EventLoop::current().wake();
    }

    // The deepest window drawn at a cell (the last drawn wins).
    HWND window_at(int row, int col)
    {
        for (auto it = m_regions.rbegin(); it != m_regions.rend(); ++it)
            if (it->cells.contains(row, col))
                return it->hwnd;
        return 0;
    }

    HWND top_under(int row, int col) { return State::get().top_level(window_at(row, col)); }

    tty::Screen m_screen;
    std::mutex m_terminal; // its writes: redraws here, the busy mark from the watcher
    int m_status_row = 0;
    size_t m_first_hint_width = 0; // the status line's first key hint, which the busy mark covers
    EventLoop* m_main_loop = &EventLoop::current();
    std::unique_ptr<BusyWatch> m_busy;
    uint64_t m_input = 0;
    uint64_t m_resize = 0;
    bool m_dirty = false;
    std::vector<HWND> m_z;
    std::vector<Region> m_regions;
    std::vector<MenuRegion> m_menu_regions;
    std::vector<Region> m_close_boxes;
    std::map<HWND, View> m_views;
    std::set<HWND> m_refit; // dialogs drawn to fit a screen too small for them
    std::map<HWND, int> m_wrap_cols; // multi-line fields drawn narrower than they are
    int m_bar_row = 0, m_bar_col = 0;
    int m_cursor_row = -1, m_cursor_col = 0;
};

} // namespace

std::unique_ptr<Backend> make_tty_backend()
{
    auto backend = std::make_unique<TtyBackend>();
    if (!backend->start())
        return nullptr;
    return backend;
}

} // namespace win16::user
