// The terminal's display: cells written with an attribute, boxes, the cursor. The only file pair
// of the view that writes to the terminal; texts come in the programs' ANSI code page.
#pragma once

#include "Charset.h"

#include <memory>
#include <string>

namespace win16::user::tty {

enum class Attr {
    Desktop,
    Window,
    Frame,
    FrameActive,
    Menu,
    MenuSelected,
    MenuGrayed,
    Text,
    Disabled,
    Button,
    ButtonDefault,
    Focus,
    Field,
    FieldFocus,
    Selected,
    Scroll,
    Status,
    Mnemonic,         // a mnemonic letter on plain text
    MenuMnemonic,     // ... on the menu bar or a popup
    MenuSelectedMnemonic,
    ButtonMnemonic,
    FocusMnemonic,
    Line,             // a single-line edit field: its whole extent is underlined
    LineFocus,
    Caret,            // the caret's cell in a focused field
    FocusRow,         // the focused row of a list box without a selection
};

class Screen final {
public:
    Screen() = default;
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool open();       // false when standard input or output is no usable terminal
    void close();      // gives the terminal back as it was
    bool is_open() const { return m_open; }
    // What the terminal's locale speaks (known once it is open).
    const Charset& charset() const { return *m_charset; }

    int rows() const;
    int cols() const;
    void refresh_size(); // after a resize

    void clear(Attr attr);
    // Writes `ansi` from (row, col), cut at `max_cols` cells (and the screen's edge).
    void put(int row, int col, const std::string& ansi, Attr attr, int max_cols = 1 << 20);
    void put_char(int row, int col, char ansi, Attr attr);
    void fill(int row, int col, int height, int width, Attr attr);
    void box(int row, int col, int height, int width, Attr attr, bool double_line);
    void hline(int row, int col, int width, Attr attr);
    void arrow(int row, int col, bool up, Attr attr); // a scroll arrow on its own
    void scroll_bar(int row, int col, int height, int first, int shown, int total);
    void cursor(int row, int col); // shows the cursor there; a negative row hides it
    void flush();
    void beep();
    // From another thread, while the program's own thread does not draw: `ascii` in reverse
    // video at the start of row `row`, the cursor left where it was. Curses knows nothing of it:
    // forget_line(row) has the next flush write the row again.
    static void overlay(int row, const std::string& ascii);
    void forget_line(int row);

private:
    enum class Glyph {
        TopLeft, TopRight, BottomLeft, BottomRight, Horizontal, Vertical,
        DoubleTopLeft, DoubleTopRight, DoubleBottomLeft, DoubleBottomRight, DoubleHorizontal, DoubleVertical,
        Up, Down, Thumb, Track,
    };
    void glyph(int row, int col, Glyph g);
    bool m_open = false;
    std::unique_ptr<Charset> m_charset = std::make_unique<Charset>("UTF-8");
    bool m_colors = false;
    bool m_grey = false; // the terminal has a grey of its own
    void* m_screen = nullptr;
    int set(Attr attr);
};

} // namespace win16::user::tty
