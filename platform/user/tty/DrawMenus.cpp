// The menu bar and its open popup.
#include "TtyBackend.h"

#include "../Menu.h"

#include <algorithm>

namespace win16::user {

namespace {

// Without a tab, find returns npos and substr then keeps the whole text.
std::string before_tab(const std::string& s) { return s.substr(0, s.find('\t')); }
std::string after_tab(const std::string& s)
{
    size_t t = s.find('\t');
    return t == std::string::npos ? "" : s.substr(t + 1);
}

} // namespace

// Sets the titles side by side and records a region for each, with -1 in place of a popup item's
// index. The lit title's position is kept in m_bar_row and m_bar_col, where draw_menu hangs the
// popup, so the bar has to be drawn first.
void TtyBackend::draw_menu_bar(Window& w, win16::res::Menu& menu, int row, int col, int width)
{
    m_screen.fill(row, col, 1, width, Attr::Menu);
    int at = col + 1;
    for (size_t i = 0; i < menu.items.size(); ++i) {
        const MenuItem& item = menu.items[i];
        std::string label = " " + before_tab(item.text) + " ";
        // Measured without the '&', which takes no cell: "&File" with its blanks is six wide.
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

void TtyBackend::draw_menu()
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
    // The 4 is two frame lines, the check mark's column and a blank on the right; the 3 is the gap
    // before the shortcut column. With 6 and 6 the popup is 19 wide.
    int width = left + (right ? right + 3 : 0) + 4;
    // Near the right edge the popup moves left: on 80 columns, one 19 wide under column 70 starts
    // at 60.
    int row = m_bar_row + 1, col = std::min(m_bar_col, m_screen.cols() - width - 1);
    int height = int(bar.popup.size()) + 2;
    m_screen.fill(row, col, height, width, Attr::Menu);
    m_screen.box(row, col, height, width, Attr::Menu, false);
    for (size_t i = 0; i < bar.popup.size(); ++i) {
        const MenuItem& item = bar.popup[i];
        int r = row + 1 + int(i);
        // A separator gets no region, so no cells are recorded for it.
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

} // namespace win16::user
