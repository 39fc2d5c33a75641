// USER's own painting on a display: every control of a top-level window, its menu bar and the
// popups, drawn in the Windows 3.1 look (white fields and dialogs, grey 3-D button faces, black
// frames, the default button's heavy border, dotted focus rectangles) into the back buffer the
// backend copies to the window in one go.
#pragma once

#include "../Window.h"
#include "Connection.h"
#include "Icons.h"

#include "win16/resource/Resources.h"

#include <map>
#include <vector>

namespace win16::user::x11 {

// Where a menu bar item (item -1) or a popup item was drawn.
struct MenuSpot {
    int bar = -1;
    int item = -1;
    RECT rect{};
};

// Where the parts of a scroll bar are, in the control's coordinates.
struct Extent {
    int cx = 0, cy = 0;
};

struct ScrollParts {
    RECT bar{}, up{}, down{}, thumb{};
};

class Painter final {
public:
    explicit Painter(Connection& c);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // The dialog font's base units, as Windows computes them: the average width of the 52
    // letters, and the font's height.
    int char_width() const { return m_char_width; }
    int char_height() const { return m_char_height; }
    int menu_height() const { return m_char_height + 6; }
    static constexpr int kScrollWidth = 16;

    // Paints top-level window `w` (`width` by `height`) into `target`; notes its bar items.
    void paint(Window& w, Drawable target, int width, int height, std::vector<MenuSpot>* bar);
    // A popup of the menu bar: its size, and its painting with item `lit` highlighted.
    Extent popup_size(const win16::res::MenuItem& bar_item);
    void paint_popup(const win16::res::MenuItem& bar_item, int bar, int lit, Drawable target, int width,
                     int height, std::vector<MenuSpot>* items);

    // Whether the caret is in the shown phase of its blink.
    void set_caret_shown(bool shown) { m_caret_shown = shown; }

    // The character a click at `x` (the control's pixels) lands before, in a single-line edit.
    int edit_index_at(const Window& edit, int x);
    // How many leading characters of `text` fit on one line of a multi-line edit.
    int line_fit(const Window& edit, const std::string& text);
    // The scroll bar of a list box or multi-line edit, when it shows one.
    std::optional<ScrollParts> scroll_parts(const Window& control);
    // The pixels of an icon handle (class or control icon), empty when it has none.
    const Image& icon_image(HICON icon);

private:
    bool m_caret_shown = true;
    void paint_children(Window& parent, int ox, int oy, const RECT& clip);
    void paint_control(Window& c, const RECT& r);
    void paint_button(Window& c, const RECT& r, bool focus, bool enabled);
    void paint_static(Window& c, const RECT& r, bool enabled);
    void paint_edit(Window& c, const RECT& r, bool focus, bool enabled);
    void paint_list(Window& c, const RECT& r, bool focus, bool enabled);
    void paint_menu_bar(Window& w, const win16::res::Menu& menu, int width, std::vector<MenuSpot>* bar);
    void paint_scroll_bar(const ScrollParts& p, int ox, int oy, bool enabled);

    // Drawing primitives, in the target's pixels, inside the current clip.
    void set_clip(const RECT& r);
    void fill(int x, int y, int w, int h, uint32_t rgb);
    void frame(int x, int y, int w, int h, uint32_t rgb);
    void line(int x0, int y0, int x1, int y1, uint32_t rgb);
    void bevel(int x, int y, int w, int h, bool pressed);
    void focus_rect(int x, int y, int w, int h, uint32_t rgb = 0x000000);
    void arrow(int cx, int cy, bool up, uint32_t rgb);
    void draw_image(const Image& img, int x, int y);
    // Text in the programs' code page at a baseline; '&' marks the underlined letter when
    // `prefix`. Returns the width drawn.
    int text(int x, int y, const std::string& ansi, uint32_t rgb, XftFont* font = nullptr, bool prefix = false);
    int text_width(const std::string& ansi, XftFont* font = nullptr, bool prefix = false);
    // A text broken into lines that fit `width` (at its line breaks and between words), with
    // tabs at every eight average characters.
    std::vector<std::string> break_lines(const std::string& ansi, int width, bool prefix);

    Connection& m_c;
    GC m_gc = nullptr;
    XftDraw* m_draw = nullptr;
    Drawable m_target = 0;
    int m_char_width = 8, m_char_height = 16;
    std::map<HICON, Image> m_icons;
    int m_advance[256] = {}; // the width of each character of the code page
    Image m_none;
};

} // namespace win16::user::x11
