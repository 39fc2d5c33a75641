/*
 * Draws the text view on the terminal through curses. open() sets up the terminal, the character
 * set and the colour pairs; until it succeeds, and again after close(), the curses drawing methods
 * do nothing and the size is given as 25 by 80. Callers name an Attr, which set() turns into a
 * colour pair or, without colours, into video attributes. Text and glyphs are clipped to the
 * screen and stay in curses' buffer until flush(). overlay() instead writes straight to the
 * terminal, and forget_line() makes curses repaint such a row.
 */
#include "Screen.h"

#include <clocale>
#include <langinfo.h>
#include <cstdio>
// Must precede curses.h: its macros would otherwise rewrite this class's own method names, such as
// clear and hline.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <unistd.h>

namespace win16::user::tty {

namespace {

// How one Attr looks in colour; extra holds attributes added to the pair when it is used.
struct Pair {
    Attr attr;
    short fg, bg;
    attr_t extra;
};

// An entry's place decides its pair number, index + 1, because pair 0 is reserved by curses.
// open() and set() both count this way, so entries may be reordered freely. An Attr with no entry
// here is drawn with mono().
const Pair kPairs[] = {
    {Attr::Desktop, COLOR_WHITE, COLOR_BLUE, 0},
    {Attr::Window, COLOR_BLACK, COLOR_WHITE, 0},
    {Attr::Frame, COLOR_BLACK, COLOR_WHITE, 0},
    {Attr::FrameActive, COLOR_WHITE, COLOR_CYAN, A_BOLD},
    {Attr::Menu, COLOR_BLACK, COLOR_CYAN, 0},
    {Attr::MenuSelected, COLOR_WHITE, COLOR_BLACK, A_BOLD},
    {Attr::MenuGrayed, COLOR_BLACK, COLOR_CYAN, 0}, // grey, or dim where grey is missing (kGrey)
    {Attr::Text, COLOR_BLACK, COLOR_WHITE, 0},
    {Attr::Disabled, COLOR_BLACK, COLOR_WHITE, 0},
    {Attr::Button, COLOR_BLACK, COLOR_GREEN, 0},
    {Attr::ButtonDefault, COLOR_WHITE, COLOR_GREEN, A_BOLD},
    {Attr::Focus, COLOR_YELLOW, COLOR_BLACK, A_BOLD},
    {Attr::Field, COLOR_WHITE, COLOR_BLUE, 0},
    {Attr::FieldFocus, COLOR_YELLOW, COLOR_BLUE, A_BOLD},
    {Attr::Selected, COLOR_WHITE, COLOR_CYAN, 0},
    {Attr::Scroll, COLOR_CYAN, COLOR_BLUE, 0},
    {Attr::Status, COLOR_BLACK, COLOR_CYAN, 0},
    {Attr::Mnemonic, COLOR_RED, COLOR_WHITE, A_BOLD},
    {Attr::MenuMnemonic, COLOR_RED, COLOR_CYAN, A_BOLD},
    {Attr::MenuSelectedMnemonic, COLOR_YELLOW, COLOR_BLACK, A_BOLD | A_UNDERLINE},
    {Attr::ButtonMnemonic, COLOR_RED, COLOR_GREEN, A_BOLD},
    {Attr::FocusMnemonic, COLOR_YELLOW, COLOR_BLACK, A_BOLD | A_UNDERLINE},
    {Attr::Line, COLOR_WHITE, COLOR_BLUE, A_UNDERLINE},
    {Attr::LineFocus, COLOR_YELLOW, COLOR_BLUE, A_BOLD | A_UNDERLINE},
    {Attr::Caret, COLOR_BLACK, COLOR_YELLOW, 0},
    {Attr::FocusRow, COLOR_YELLOW, COLOR_BLUE, A_BOLD | A_UNDERLINE},
};

// Without colours: video attributes that keep the focus and selection visible.
attr_t mono(Attr a)
{
    // States that build on another add to its look: LineFocus is Line's underline with bold, and
    // FocusMnemonic is Focus's reverse with an underline.
    switch (a) {
    case Attr::FrameActive:
    case Attr::ButtonDefault:
        return A_BOLD;
    case Attr::MenuSelected:
    case Attr::Focus:
    case Attr::FieldFocus:
    case Attr::Selected:
        return A_REVERSE;
    case Attr::Field:
    case Attr::Line:
    case Attr::FocusRow:
        return A_UNDERLINE;
    case Attr::LineFocus:
        return A_UNDERLINE | A_BOLD;
    case Attr::Caret:
        return A_REVERSE;
    case Attr::MenuSelectedMnemonic:
    case Attr::FocusMnemonic:
        return A_REVERSE | A_UNDERLINE;
    case Attr::Disabled:
    case Attr::MenuGrayed:
        return A_DIM;
    case Attr::Mnemonic:
    case Attr::MenuMnemonic:
    case Attr::ButtonMnemonic:
        return A_UNDERLINE;
    default:
        return A_NORMAL;
    }
}

// Disabled controls and grayed items are grey where the terminal has a 16th colour (bright
// black), else the terminal's dim attribute on black: never a colour that means something else.
constexpr short kGrey = 8;
// Asked both when the pairs are made and when they are used, so that the two agree on which
// entries are grey or dim.
bool greyed(Attr a) { return a == Attr::Disabled || a == Attr::MenuGrayed; }

} // namespace

Screen::~Screen() { close(); }

// Calling it again while open does nothing and succeeds. It fails when input or output is not a
// terminal, or when curses cannot set the terminal up.
bool Screen::open()
{
    if (m_open)
        return true;
    if (!::isatty(0) || !::isatty(1))
        return false;
    // The locale comes first: nl_langinfo answers for the current locale, and curses also goes by
    // it when it writes text.
    std::setlocale(LC_ALL, "");
    m_charset = std::make_unique<Charset>(::nl_langinfo(CODESET));
    // newterm returns null on failure, where initscr would end the program.
    SCREEN* s = ::newterm(nullptr, stdout, stdin);
    if (!s)
        return false;
    // The modes set below are what read_input builds on: keypad gives KEY_ codes for special keys,
    // and nodelay makes getch return ERR instead of waiting. The escape delay of 25 milliseconds
    // is how long curses waits for the rest of a sequence, and the mouse interval of 250 is how
    // close together a press and release must be to count as a click.
    m_screen = s;
    ::set_term(s);
    ::raw();      // Ctrl+C and Ctrl+S are keys of the programs here, not signals
    ::noecho();
    ::nonl();
    ::keypad(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::set_escdelay(25);
    ::mousemask(ALL_MOUSE_EVENTS, nullptr);
    ::mouseinterval(250);
    m_colors = ::has_colors();
    if (m_colors) {
        ::start_color();
        // COLORS is valid only after start_color. Colour number 8 exists from nine colours up, so
        // an 8-colour terminal gets the dim attribute instead.
        m_grey = COLORS > kGrey;
        for (size_t i = 0; i < sizeof kPairs / sizeof kPairs[0]; ++i)
            ::init_pair(short(i + 1), greyed(kPairs[i].attr) && m_grey ? kGrey : kPairs[i].fg, kPairs[i].bg);
    }
    m_open = true;
    return true;
}

void Screen::close()
{
    // This test lets close() be called by hand and once more by the destructor without ending
    // curses twice.
    if (!m_open)
        return;
    ::endwin();
    ::delscreen(static_cast<SCREEN*>(m_screen));
    m_screen = nullptr;
    m_open = false;
}

int Screen::rows() const { return m_open ? LINES : 25; }
int Screen::cols() const { return m_open ? COLS : 80; }

// Leaving curses mode and refreshing enters it again and repaints the screen.
void Screen::refresh_size()
{
    if (m_open) {
        ::endwin();
        ::refresh();
    }
}

// Sets the attributes for what is drawn next; they stay in force until the next call. glyph() sets
// none itself, so its callers come here first. The result is always 0.
int Screen::set(Attr attr)
{
    if (m_colors) {
        for (size_t i = 0; i < sizeof kPairs / sizeof kPairs[0]; ++i)
            if (kPairs[i].attr == attr) {
                ::attrset(COLOR_PAIR(short(i + 1)) | kPairs[i].extra | (greyed(attr) && !m_grey ? A_DIM : 0));
                return 0;
            }
    }
    ::attrset(mono(attr));
    return 0;
}

void Screen::clear(Attr attr)
{
    if (!m_open)
        return;
    set(attr);
    for (int r = 0; r < LINES; ++r) {
        ::move(r, 0);
        for (int c = 0; c < COLS; ++c)
            ::addch(' ');
    }
}

void Screen::put(int row, int col, const std::string& ansi, Attr attr, int max_cols)
{
    if (!m_open || row < 0 || row >= LINES)
        return;
    std::string text = ansi;
    if (col < 0) {
        if (int(text.size()) <= -col)
            return;
        // Cuts off what lies left of the screen: "Hello" at column -3 with max_cols 10 becomes
        // "lo" at column 0 with 7 columns left.
        text = text.substr(size_t(-col));
        max_cols += col;
        col = 0;
    }
    // Clipping is done on the ANSI text, where one byte is one cell. After to_terminal a character
    // may take several bytes, and a cut could split it.
    int room = std::min(max_cols, COLS - col);
    if (room <= 0)
        return;
    if (int(text.size()) > room)
        text.resize(size_t(room));
    // Curses acts on control characters such as tab and newline instead of drawing them, which
    // would upset the columns.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    set(attr);
    ::mvaddstr(row, col, m_charset->to_terminal(text).c_str());
}

void Screen::put_char(int row, int col, char ansi, Attr attr) { put(row, col, std::string(1, ansi), attr, 1); }

void Screen::fill(int row, int col, int height, int width, Attr attr)
{
    // The width test also keeps a negative width from becoming a huge size_t in the string below.
    if (!m_open || width <= 0)
        return;
    std::string blank(size_t(width), ' ');
    for (int r = row; r < row + height; ++r)
        put(r, col, blank, attr);
}

// Needs at least 2 by 2 cells, the four corners. A box partly off the screen is fine, since
// glyph() skips the cells outside.
void Screen::box(int row, int col, int height, int width, Attr attr, bool double_line)
{
    if (!m_open || width < 2 || height < 2)
        return;
    set(attr);
    auto at = [&](int r, int c, Glyph g) { glyph(r, c, g); };
    at(row, col, double_line ? Glyph::DoubleTopLeft : Glyph::TopLeft);
    at(row, col + width - 1, double_line ? Glyph::DoubleTopRight : Glyph::TopRight);
    at(row + height - 1, col, double_line ? Glyph::DoubleBottomLeft : Glyph::BottomLeft);
    at(row + height - 1, col + width - 1, double_line ? Glyph::DoubleBottomRight : Glyph::BottomRight);
    for (int c = col + 1; c < col + width - 1; ++c) {
        at(row, c, double_line ? Glyph::DoubleHorizontal : Glyph::Horizontal);
        at(row + height - 1, c, double_line ? Glyph::DoubleHorizontal : Glyph::Horizontal);
    }
    for (int r = row + 1; r < row + height - 1; ++r) {
        at(r, col, double_line ? Glyph::DoubleVertical : Glyph::Vertical);
        at(r, col + width - 1, double_line ? Glyph::DoubleVertical : Glyph::Vertical);
    }
}

void Screen::hline(int row, int col, int width, Attr attr)
{
    if (!m_open)
        return;
    set(attr);
    for (int c = col; c < col + width; ++c)
        glyph(row, c, Glyph::Horizontal);
}

void Screen::arrow(int row, int col, bool up, Attr attr)
{
    if (!m_open)
        return;
    set(attr);
    glyph(row, col, up ? Glyph::Up : Glyph::Down);
}

void Screen::scroll_bar(int row, int col, int height, int first, int shown, int total)
{
    if (!m_open || height <= 0)
        return;
    set(Attr::Scroll);
    // Two arrows leave no room for a track in fewer than three rows, so just the track is drawn.
    if (height < 3) {
        for (int r = 0; r < height; ++r)
            glyph(row + r, col, Glyph::Track);
        return;
    }
    glyph(row, col, Glyph::Up);
    glyph(row + height - 1, col, Glyph::Down);
    int track = height - 2;
    // Scales the first visible line to the track. With height 10 the track has 8 rows; for 20
    // lines with 10 shown, first = 5 gives 5 * 7 / 10 = 3, and the last position, first = 10,
    // gives 7, the bottom row. When everything fits, the thumb stays at the top.
    int thumb = total > shown && total > 0 ? first * (track - 1) / std::max(1, total - shown) : 0;
    for (int r = 0; r < track; ++r)
        glyph(row + 1 + r, col, r == thumb ? Glyph::Thumb : Glyph::Track);
}

// Draws one cell in the attributes last set. Both tables are indexed by the Glyph's number, so
// they must keep the order of that enumeration.
void Screen::glyph(int row, int col, Glyph g)
{
    if (!m_open || row < 0 || row >= LINES || col < 0 || col >= COLS)
        return;
    // Line drawing as Unicode where the terminal speaks UTF-8, else the terminal's own line
    // drawing set (which ncurses itself turns into ASCII where the terminal has none).
    static const char* const unicode[] = {"┌", "┐", "└", "┘", "─", "│", "╔", "╗", "╚", "╝", "═", "║", "▲", "▼", "█", "░"};
    if (m_charset->utf8()) {
        ::mvaddstr(row, col, unicode[int(g)]);
        return;
    }
    // Not static like the table above, because the ACS_ values are looked up at run time in a map
    // that curses fills for the terminal. Double lines fall back to single ones.
    const chtype acs[] = {ACS_ULCORNER, ACS_URCORNER, ACS_LLCORNER, ACS_LRCORNER, ACS_HLINE, ACS_VLINE,
                          ACS_ULCORNER, ACS_URCORNER, ACS_LLCORNER, ACS_LRCORNER, ACS_HLINE, ACS_VLINE,
                          ACS_UARROW,   ACS_DARROW,   ACS_BLOCK,    ACS_CKBOARD};
    ::mvaddch(row, col, acs[int(g)]);
}

void Screen::cursor(int row, int col)
{
    if (!m_open)
        return;
    // A negative row hides the cursor, and the column is then ignored.
    if (row < 0) {
        ::curs_set(0);
        return;
    }
    ::move(row, col);
    ::curs_set(1);
}

void Screen::flush()
{
    if (m_open)
        ::refresh();
}

// Terminal rows count from 1, hence row + 1. The text appears at once in reverse video, and curses
// does not know that the row has changed.
void Screen::overlay(int row, const std::string& ascii)
{
    // Saving the cursor saves the attributes too, so that curses finds the terminal as it left it.
    std::string out = "\0337\033[" + std::to_string(row + 1) + ";1H\033[7m" + ascii + "\0338";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

// Marks the row as damaged, so that the next flush() writes it out in full even though curses sees
// no change in it.
void Screen::forget_line(int row)
{
    if (m_open && row >= 0 && row < LINES)
        ::wredrawln(stdscr, row, 1);
}

void Screen::beep()
{
    if (m_open)
        ::beep();
}

} // namespace win16::user::tty
