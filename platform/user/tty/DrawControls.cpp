// The controls as cells: labels with their mnemonic letter, buttons, fields and lists.
#include "TtyBackend.h"

#include <algorithm>

namespace win16::user {

using tty::Attr;

namespace {

// The position of the mnemonic letter in the text without its '&' markers, or -1.
int mnemonic_index(const std::string& text)
{
    // `out` counts cells of the stripped text, where "&&" is a single '&'. In "A&&B &Cut" it is 4
    // at the lone marker, which is the place of the C in "A&B Cut".
    int out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                ++i;
                ++out;
                continue;
            }
            // A '&' at the very end has no letter after it to mark.
            return i + 1 < text.size() ? out : -1;
        }
        ++out;
    }
    return -1;
}

// Each glyph is three cells wide; an icon other than the four listed gets the general "[#]".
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

// The mnemonic letter keeps the background of the text around it.
Attr mnemonic_attr(Attr attr)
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

} // namespace

// Writes the whole text in its own attribute first and then the mnemonic letter over it. `width`
// is the room for the label and `align` places the text inside it: "&Save" takes four cells, so
// centred in ten it starts at col + 3.
void TtyBackend::draw_label(int row, int col, const std::string& text, Attr attr, int width, DWORD align, bool prefix)
{
    std::string plain = prefix ? strip_mnemonic(text) : text;
    int len = std::min<int>(int(plain.size()), width);
    int at = col;
    if (align == SS_CENTER)
        at = col + std::max(0, (width - len) / 2);
    else if (align == SS_RIGHT)
        at = col + std::max(0, width - len);
    // The room shrinks by the shift already made, so aligned text still ends at or before col +
    // width.
    m_screen.put(row, at, plain, attr, width - (at - col));
    int mi = prefix ? mnemonic_index(text) : -1;
    // A letter cut off by the width gets no mark, and disabled or grayed text keeps one attribute
    // throughout.
    if (mi >= 0 && mi < len && attr != Attr::Disabled && attr != Attr::MenuGrayed)
        m_screen.put_char(row, at + mi, plain[size_t(mi)], mnemonic_attr(attr));
}

// Records the control's cells in m_regions and then chooses the drawing by class name and style.
// The recording comes first, so the children of a program's own class, which come back here
// through draw_children, stand after their parent in the list.
void TtyBackend::draw_control(Window& c, Cells cell)
{
    auto& s = State::get();
    m_regions.push_back({c.hwnd, cell});
    bool focus = s.focus() == c.hwnd;
    // A control also looks disabled when its top-level window is, though its own state has not
    // changed.
    bool enabled = IsWindowEnabled(c.hwnd) && IsWindowEnabled(s.top_level(c.hwnd));
    const std::string& cls = c.class_name;
    // The low four bits tell the STATIC and BUTTON kinds below apart; flags such as SS_NOPREFIX
    // lie above them and are tested on the full style.
    DWORD type = c.style & 0x0F;
    if (equal_nocase(cls, "STATIC")) {
        Attr attr = enabled ? Attr::Text : Attr::Disabled;
        if (type == SS_ICON) {
            m_screen.put(cell.row, cell.col, system_icon_glyph(c.ctl.icon), Attr::Mnemonic, cell.width);
            return;
        }
        // Filled rectangles leave no mark on the screen, though their region is already recorded.
        if (type == SS_BLACKRECT || type == SS_GRAYRECT || type == SS_WHITERECT)
            return;
        bool prefix = !(c.style & SS_NOPREFIX);
        // The '&' counts as a character when wrapping but takes no cell, so a text with a marker
        // gets one column more: "&Name:" has six characters and fits in five cells.
        auto lines = wrap_text(c.text, std::max(1, cell.width + (prefix && c.text.find('&') != std::string::npos ? 1 : 0)));
        for (int i = 0; i < int(lines.size()) && i < cell.height; ++i)
            draw_label(cell.row + i, cell.col, lines[size_t(i)], attr, cell.width, type == SS_CENTER || type == SS_RIGHT ? type : SS_LEFT, prefix);
        return;
    }
    if (equal_nocase(cls, "BUTTON")) {
        Attr attr = !enabled ? Attr::Disabled : focus ? Attr::Focus : Attr::Text;
        if (type == BS_GROUPBOX) {
            // The frame needs a top and a bottom line, hence at least two rows. The caption goes
            // over the top line afterwards, with a blank on either side to part it from the line.
            m_screen.box(cell.row, cell.col, std::max(2, cell.height), cell.width, Attr::Text, false);
            draw_label(cell.row, cell.col + 1, " " + c.text + " ", enabled ? Attr::Text : Attr::Disabled, cell.width - 2, SS_LEFT);
            return;
        }
        if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
            // A value of 2 is the third, undetermined state and must be tested before the plain
            // truth test, which it would also pass.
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
        // The order sets the priority: disabled hides focus, focus hides pushed, and pushed hides
        // the default button's look.
        Attr battr = !enabled ? Attr::Disabled : focus ? Attr::Focus : c.ctl.pushed ? Attr::Selected
                                                                 : def ? Attr::ButtonDefault : Attr::Button;
        std::string label = strip_mnemonic(c.text);
        // "[ Label ]", or "[>Label<]" for the default button; where even the free cells
        // beside it leave too little room, "[Label]", and the label cut only as a last resort.
        bool roomy = int(label.size()) + 4 <= cell.width;
        std::string open = roomy ? (def ? "[>" : "[ ") : "[", close = roomy ? (def ? "<]" : " ]") : "]";
        int pad = int(open.size());
        // "Cancel" in eight cells is not roomy (6 + 4 > 8), so pad is 1 and all six letters fit:
        // "[Cancel]". In six cells only four are left for it: "[Canc]". The lower bound keeps the
        // count from going negative in a very narrow cell.
        int shown = std::clamp(cell.width - 2 * pad, 0, int(label.size()));
        int len = shown + 2 * pad;
        int at = cell.col + std::max(0, (cell.width - len) / 2);
        // The middle row, or the upper of the two middle ones: height 3 gives the second row,
        // height 2 the first.
        int row = cell.row + (cell.height - 1) / 2;
        m_screen.put(row, at, open, battr, cell.width);
        // The text goes in with its '&' so that draw_label can find the mnemonic; it is aligned
        // left because `at` has already centred the whole button.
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

// Only notes the place. redraw() resets it before drawing and passes it to the screen at the end,
// so the last call during a redraw wins.
void TtyBackend::set_cursor(int row, int col)
{
    m_cursor_row = row;
    m_cursor_col = col;
}

// A single-line field scrolls sideways by scroll_x and paints its selection or caret over the
// text. A multi-line field takes its wrapped lines from edit_lines, scrolls by whole lines through
// scroll_y, and paints neither.
void TtyBackend::draw_edit(Window& c, Cells cell, bool focus, bool enabled)
{
    if (!(c.style & ES_MULTILINE)) {
        // The field's whole width is underlined, so that an empty field shows where to type.
        Attr attr = !enabled ? Attr::Disabled : focus ? Attr::LineFocus : Attr::Line;
        m_screen.fill(cell.row, cell.col, 1, cell.width, attr);
        std::string shown = c.text;
        // One star for each character keeps the caret, scroll and selection offsets valid for the
        // masked text.
        if (c.style & ES_PASSWORD)
            shown.assign(shown.size(), '*');
        // Held to the text's length, because substr throws when its start lies beyond the end.
        int from = std::min<int>(c.ctl.scroll_x, int(shown.size()));
        m_screen.put(cell.row, cell.col, shown.substr(size_t(from)), attr, cell.width);
        int a = std::min(c.ctl.sel_start, c.ctl.sel_end), b = std::max(c.ctl.sel_start, c.ctl.sel_end);
        if (focus && a != b) {
            // The selection is cut to the part in view: scrolled by 3 in a field of ten cells, a
            // selection from 1 to 6 is painted from 3 to 6, on the first three cells.
            int sa = std::max(a, from), sb = std::min(b, from + cell.width);
            if (sb > sa)
                m_screen.put(cell.row, cell.col + sa - from, shown.substr(size_t(sa), size_t(sb - sa)), Attr::Selected, sb - sa);
        }
        if (focus) {
            // A caret scrolled out of view is shown at the nearer edge of the field.
            int at = cell.col + std::clamp(c.ctl.caret - from, 0, cell.width - 1);
            // The caret cell is painted only without a selection, which it would otherwise
            // overwrite. Past the end of the text a blank carries it.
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
    // The width is noted only while the field is cut and forgotten once it fits again. A field 20
    // cells wide with a bar has 19 for text; shown in 12 cells it has 11, and 11 is noted.
    if (text_width < natural)
        m_wrap_cols[c.hwnd] = std::max(1, text_width);
    else
        m_wrap_cols.erase(c.hwnd);
    m_screen.fill(cell.row, cell.col, cell.height, cell.width, attr);
    auto lines = edit_lines(c);
    // Keeps the first line shown within the text even if scroll_y is beyond its end; with no lines
    // it is 0 and the loop below draws nothing.
    int first = std::clamp(c.ctl.scroll_y, 0, std::max(0, int(lines.size()) - 1));
    for (int i = 0; i < cell.height && first + i < int(lines.size()); ++i) {
        std::string line;
        // A tab fills up to the next multiple of eight columns: after "abc" it adds five blanks.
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

void TtyBackend::draw_list(Window& c, Cells cell, bool focus, bool enabled)
{
    Attr attr = enabled ? Attr::Field : Attr::Disabled;
    // A frame needs three cells each way to leave any room inside. `cell` then becomes the inside,
    // so the rows, bar and cursor below all keep clear of the frame.
    if ((c.style & WS_BORDER) && cell.height >= 3 && cell.width >= 3) {
        m_screen.box(cell.row, cell.col, cell.height, cell.width, Attr::Text, false);
        cell = Cells{cell.row + 1, cell.col + 1, cell.height - 2, cell.width - 2};
    }
    int count = int(c.ctl.items.size());
    // Unlike a multi-line field's bar, this one appears only when there are more items than rows,
    // and only then costs a column.
    bool bar = (c.style & WS_VSCROLL) && count > cell.height;
    int text_width = cell.width - (bar ? 1 : 0);
    m_screen.fill(cell.row, cell.col, cell.height, cell.width, attr);
    for (int i = 0; i < cell.height && c.ctl.top + i < count; ++i) {
        int index = c.ctl.top + i;
        Attr a = attr;
        if (index == c.ctl.cursel)
            a = focus ? Attr::Focus : Attr::Selected;
        // Filling the row first carries the highlight across the whole width, not just under the
        // text.
        m_screen.fill(cell.row + i, cell.col, 1, text_width, a);
        m_screen.put(cell.row + i, cell.col, c.ctl.items[size_t(index)].text, a, text_width);
    }
    if (bar)
        m_screen.scroll_bar(cell.row, cell.col + cell.width - 1, cell.height, c.ctl.top, cell.height, count);
    if (focus) {
        // The cursor goes to the selected row if it is in view, else to the first. With top 5 and
        // height 4, selection 7 gives row 2, while 9 is just below the view and gives 0.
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

} // namespace win16::user
