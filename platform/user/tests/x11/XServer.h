// Test support for the x11 backend: a private X server (Xvfb) on a display number it picks
// itself, with a cookie of its own, for one test; synthetic input through XTest; the programs'
// X windows found by title; and PNG pictures read back as pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace win16::testing {

// An X window id (Xlib itself stays out of the tests, whose names it would clash with).
using XWindow = unsigned long;

class XServer final {
public:
    // Starts Xvfb and points DISPLAY and XAUTHORITY at it for this process and its children;
    // when it goes, the server is stopped by its pid and the old values come back.
    explicit XServer(const std::filesystem::path& dir);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Why there is no server (Xvfb missing, or it did not start); empty when it runs.
    const std::string& failure() const { return m_failure; }
    const std::string& display_name() const { return m_display_name; }
    _XDisplay* display() const { return m_dpy; }

    // The viewable top-level window titled `title`, once one appears.
    std::optional<XWindow> wait_window(const std::string& title, std::chrono::milliseconds timeout);
    bool window_gone(XWindow w, std::chrono::milliseconds timeout);
    // True once the keyboard's focus is on the window (where typed keys go).
    bool wait_focus(XWindow w, std::chrono::milliseconds timeout);
    // What the window tells the window manager: the window it is transient for (0: none), and
    // the size of its icon (0 by 0: none).
    XWindow transient_for(XWindow w);
    std::pair<int, int> icon_size(XWindow w);
    // The window's top left corner on the screen.
    std::pair<int, int> origin(XWindow w);
    // A viewable window that the window manager does not manage (override-redirect, as a menu's
    // popup is), once one appears.
    std::optional<XWindow> wait_popup(std::chrono::milliseconds timeout);

    // Input as a person gives it: keys by keysym name ("Tab", "Return", "f"), with "ctrl+",
    // "shift+" or "alt+" in front; text typed a character at a time; clicks at screen points.
    void key(const std::string& combo);
    void type(const std::string& text);
    void click(int x, int y, int count = 1);
    void drag(int x0, int y0, int x1, int y1);
    void wheel(int x, int y, bool down);
    void move_pointer(int x, int y);
    // The pixels of the cursor the pointer shows now (empty when the server cannot tell).
    std::vector<uint32_t> cursor_image();
    // Asks the window manager's way to close the window (WM_DELETE_WINDOW).
    void close(XWindow w);

    // The server stops answering (SIGSTOP), as a hung server does: the programs' requests that
    // wait for a reply wait. This side's own connection goes first, so nothing here waits.
    void freeze();
    // The server dies at once (SIGKILL, stopped or not): every client's connection breaks.
    void crash();

private:
    void sync();
    std::string m_failure;
    std::string m_display_name;
    std::filesystem::path m_auth;
    pid_t m_pid = -1;
    _XDisplay* m_dpy = nullptr;
    std::optional<std::string> m_old_display, m_old_auth;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB, rows top down
    uint32_t at(int x, int y) const { return rgb[size_t(y) * size_t(width) + size_t(x)]; }
};

// What window `w` shows on the server, as pixels; nullopt when it cannot be read.
std::optional<Picture> grab(XServer& x, XWindow w);

// A PNG file's pixels; nullopt when it is no PNG.
std::optional<Picture> read_png(const std::filesystem::path& file);

} // namespace win16::testing
