// The tty backend: the program's windows full screen in a terminal. Dialog units become cells
// (4 across and 8 down make one), so dialogs appear as their templates lay them out. F10 or an
// Alt+letter opens the menu bar, the mouse clicks and double-clicks, a resize redraws, and the
// focus is always drawn. The view draws through Screen and reads through read_input; it never
// touches the terminal library itself.
//
// Its parts: TtyBackend.cpp (start, the busy mark), DrawWindows.cpp (the screen and the frames
// of top-level windows), DrawControls.cpp, DrawMenus.cpp, StatusLine.cpp and Events.cpp (keys,
// clicks and resizes into queue messages); Layout.cpp places the controls.
#pragma once

#include "../Backend.h"
#include "../Menu.h"
#include "../Window.h"
#include "Input.h"
#include "Layout.h"
#include "Screen.h"

#include "win16/core/EventLoop.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace win16::user {

class TtyBackend final : public Backend {
public:
    bool start();

    const char* name() const override { return "tty"; }
    int line_fit(const Window& edit, const std::string& text) const override;
    std::optional<RECT> screen() const override;
    void changed() override;
    void beep() override { m_screen.beep(); }
    void box_opened(Window&) override { changed(); }
    void box_closed(Window&) override { changed(); }

private:
    using Attr = tty::Attr;
    using Cells = tty::Cells;
    using InputEvent = tty::InputEvent;
    using MenuItem = win16::res::MenuItem;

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


    void show_busy(bool busy);

    // Drawing: the screen, then each top-level window, its controls, the menu and the status line.
    std::vector<HWND> z_order();
    void redraw();
    void draw_caption(const Cells& c, const std::string& text, Attr frame, bool close_box);
    void draw_top(Window& w);
    void draw_children(Window& parent, int origin_row, int origin_col, const Cells& clip);
    void draw_label(int row, int col, const std::string& text, Attr attr, int width, DWORD align, bool prefix = true);
    void draw_control(Window& c, Cells cell);
    void set_cursor(int row, int col);
    void draw_edit(Window& c, Cells cell, bool focus, bool enabled);
    void draw_list(Window& c, Cells cell, bool focus, bool enabled);
    void draw_menu_bar(Window& w, win16::res::Menu& menu, int row, int col, int width);
    void draw_menu();
    void draw_status();

    // Input.
    void on_input();
    void resized();
    void on_key(const InputEvent& e);
    void on_mouse(const InputEvent& e);
    HWND window_at(int row, int col);
    HWND top_under(int row, int col);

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

} // namespace win16::user
