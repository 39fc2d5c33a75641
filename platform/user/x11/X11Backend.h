// The x11 backend: each top-level window, dialog and message box an X window of its own, its
// client area (and menu bar) painted by USER into a back buffer and copied to the window in one
// go. Dialogs and boxes are transient for their owner, WM_DELETE_WINDOW is the system menu's
// Close, the title is the window text and the class icon the window's icon. X input becomes the
// same queue messages the terminal's keys and clicks become.
//
// Its parts: X11Backend.cpp (start, close, screenshots, the busy watch), Windows.cpp (the X
// windows kept in step with USER's), PopupMenu.cpp, Events.cpp (what the server tells, keys) and
// Mouse.cpp (clicks, drags and the scroll bars' thumbs).
#pragma once

#include "../Backend.h"
#include "../Window.h"
#include "Connection.h"
#include "Input.h"
#include "Painter.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace win16::user {

class X11Backend final : public Backend {
public:
    ~X11Backend() override { close(); }

    // The windows, the painter's resources and the connection go; nothing is drawn after.
    void close();
    bool start();

    const char* name() const override { return "x11"; }
    bool shows_peer_boxes() const override { return true; }
    bool windows_fill_screen() const override { return false; }
    std::optional<RECT> screen() const override;
    Metrics metrics() const override { return m_metrics; }
    void changed() override;
    int line_fit(const Window& edit, const std::string& text) const override;
    void beep() override;
    void box_opened(Window&) override { changed(); }
    void box_closed(Window&) override { changed(); }
    std::string screenshot(HWND hwnd, std::vector<unsigned char>* png) override;

private:
    using MenuSpot = x11::MenuSpot;

    struct Top {
        ::Window xw = 0;
        Pixmap back = 0;
        int width = 0, height = 0;
        std::string title;
        ::Window transient_for = 0;
        HICON icon = 0;
        bool mapped = false;
        bool viewable = false;
        std::vector<MenuSpot> bar;
    };

    void show_busy(bool busy);

    // The X windows, kept in step with USER's at each sync.
    ::Window make_window(Window& w);
    void set_title(Top& t, const std::string& ansi);
    void set_icon(Top& t, HICON icon);
    HICON icon_of(Window& w);
    void forget(Top& t);
    void sync();
    void sync_caret_blink();
    void sync_focus();

    // The menu's popup: a window of its own over everything.
    void close_popup();
    void sync_popup();

    // Events.
    HWND hwnd_of(::Window xw);
    void on_event(XEvent& e);
    void repaint(::Window xw);
    void on_configure(const XConfigureEvent& e);
    void post_key(const x11::Key& k);
    void on_key(XKeyEvent& e);
    void on_key_release(XKeyEvent& e);

    // The mouse.
    HWND child_at(Window& parent, int x, int y, int* cx, int* cy);
    void on_press(const XButtonEvent& e);
    LPARAM point_for(const Window& c, int x, int y);
    bool to_control(HWND hwnd, ::Window xw, int x, int y, int* cx, int* cy);
    void on_release(const XButtonEvent& e);
    void on_motion(const XMotionEvent& e);

    struct Thumb {
        HWND hwnd = 0;
        int grab = 0;
    };

    x11::Connection m_c;
    std::unique_ptr<x11::Painter> m_p;
    Metrics m_metrics;
    std::map<HWND, Top> m_tops;
    Top m_popup;
    std::vector<MenuSpot> m_popup_items;
    std::pair<HWND, int> m_popup_key{0, -1};
    x11::ClickCounter m_clicks;
    HWND m_capture = 0;
    Thumb m_thumb;
    ::Window m_focus_xw = 0;
    std::atomic<bool> m_closing{false};
    Cursor m_watch_cursor = 0;
    uint64_t m_blink = 0; // the caret's blink timer, while a field with a caret has the focus
    UINT m_blink_period = 0;
    bool m_caret_on = true;
    std::tuple<HWND, int, int, int> m_caret_where{}; // the field, its caret and selection
    std::unique_ptr<BusyWatch> m_busy;
    bool m_alt_alone = false;
    bool m_dirty = false;
};

} // namespace win16::user
