// The EDIT class: a single-line field that scrolls sideways and keeps a length limit, and a
// multi-line field (read-only or not) with a vertical scroll position.
#include "Backend.h"
#include "Window.h"

#include <algorithm>
#include <cstring>

using namespace win16::user;

namespace {

bool multiline(const Window& w) { return w.style & ES_MULTILINE; }

// Whole characters that fit across, one fewer beside a vertical scroll bar: 100 pixels at 8 per
// character give 12, or 11 with the bar. The result is at least 1, so a very narrow field can
// still wrap and scroll.
int visible_columns(const Window& w)
{
    int width = (w.rect.right - w.rect.left) / metrics().char_width;
    if (w.style & WS_VSCROLL)
        --width;
    return std::max(1, width);
}

int visible_lines(const Window& w)
{
    return std::max(1, (w.rect.bottom - w.rect.top) / metrics().char_height);
}

// A multi-line field that neither scrolls sideways nor has a horizontal bar wraps its lines.
bool wraps(const Window& w) { return multiline(w) && !(w.style & (ES_AUTOHSCROLL | WS_HSCROLL)); }

// The text's lines, split at "\r\n", "\n" or "\r" and, in a field that wraps, between words
// where a line is wider than the field (a word wider than the field is cut at its edge). The
// blanks at a wrap hang at the end of their line and belong to no line.
std::vector<std::pair<int, int>> line_spans(const Window& w)
{
    const std::string& text = w.text;
    bool wrap = wraps(w);
    Backend* backend = State::get().chosen_backend();
    // The characters of [start, end) that fit the field's width: its columns, or what the
    // backend measures where letters differ in width.
    auto fit = [&](int start, int end) {
        int n = backend ? backend->line_fit(w, text.substr(size_t(start), size_t(end - start))) : -1;
        // A negative answer means that the backend has no measurement, and the column count is
        // used. A fit of 0 is raised to 1, because the loop below would otherwise cut empty pieces
        // for ever.
        return n < 0 ? visible_columns(w) : std::max(1, n);
    };
    std::vector<std::pair<int, int>> spans; // start, length
    auto add = [&](int start, int end) {
        int width = 0;
        // The width is measured again for each line, as it can depend on the letters. Without
        // wrapping the test stops at `wrap` and nothing is measured.
        while (wrap && end - start > (width = fit(start, end))) {
            int brk = -1;
            // The search starts at the first character that does not fit, so a word ending exactly
            // at the edge stays whole. "hello world" at width 5 finds the blank at 5 and gives
            // {0,5} and {6,5}. A blank at `start` itself is no break, as it would leave an empty
            // line.
            for (int i = start + width; i > start; --i)
                if (text[size_t(i)] == ' ' || text[size_t(i)] == '\t') {
                    brk = i;
                    break;
                }
            // No blank to break at, so the word is cut: "abcdefgh" at width 3 gives {0,3}, {3,3}
            // and {6,2}. Neighbouring spans then share a boundary position, which matters to the
            // lookups by position in EditProc.
            if (brk < 0) {
                spans.push_back({start, width});
                start += width;
                continue;
            }
            // The whole run of blanks round the break is dropped, backwards for this line's end
            // and forwards for the next line's start. "ab", three blanks and "cd" at width 3 break
            // at 3 and give {0,2} and {5,2}.
            int last = brk;
            while (last > start && (text[size_t(last - 1)] == ' ' || text[size_t(last - 1)] == '\t'))
                --last;
            int next = brk;
            while (next < end && (text[size_t(next)] == ' ' || text[size_t(next)] == '\t'))
                ++next;
            spans.push_back({start, last - start});
            start = next;
        }
        // The remainder is added even when it is empty, so a blank line keeps its place in the
        // numbering.
        spans.push_back({start, end - start});
    };
    int start = 0;
    for (int i = 0; i < int(text.size()); ++i) {
        if (text[size_t(i)] == '\r' || text[size_t(i)] == '\n') {
            add(start, i);
            // The pair "\r\n" is one line break; without this step it would add an empty line.
            if (text[size_t(i)] == '\r' && i + 1 < int(text.size()) && text[size_t(i) + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    // The text after the last break is a line too. Empty text therefore gives one span {0,0}, and
    // callers can rely on having at least one.
    add(start, int(text.size()));
    return spans;
}

// Scrolls a single-line field just far enough to show the caret. With 10 columns, scroll_x 0 and
// the caret at 10, scroll_x becomes 1. The caret may stand after the last character, so that cell
// counts as part of the text.
void keep_caret_visible(Window& w)
{
    auto& c = w.ctl;
    if (!multiline(w)) {
        int cols = visible_columns(w);
        if (c.caret < c.scroll_x)
            c.scroll_x = c.caret;
        if (c.caret >= c.scroll_x + cols)
            c.scroll_x = c.caret - cols + 1;
        // No more of the field stays blank than the cell after the text: a text that became
        // shorter shows from as far left as it can.
        c.scroll_x = std::clamp(c.scroll_x, 0, std::max(0, int(w.text.size()) + 1 - cols));
    }
}

// Every edit by the user or by EM_REPLACESEL ends here. The parent may destroy the field while it
// handles EN_UPDATE, so the handle is saved first and looked up again before EN_CHANGE. After this
// call the caller must not use `w` without looking it up again.
void changed_text(Window& w)
{
    HWND h = w.hwnd;
    w.ctl.modified = true;
    keep_caret_visible(w);
    State::get().changed();
    notify_parent(w, EN_UPDATE);
    if (Window* again = State::get().window(h))
        notify_parent(*again, EN_CHANGE);
}

// Replaces the selection with `text` as far as the limit allows; false when something was cut.
bool replace_selection(Window& w, std::string text)
{
    auto& c = w.ctl;
    // A selection extended to the left has sel_end before sel_start, so the two are put in order
    // first.
    int a = std::min(c.sel_start, c.sel_end), b = std::max(c.sel_start, c.sel_end);
    a = std::clamp(a, 0, int(w.text.size()));
    b = std::clamp(b, 0, int(w.text.size()));
    // The selected text is about to go, so its length counts as free: limit 10, 8 characters and 3
    // of them selected leave room for 5. The room is negative when the text is already longer than
    // the limit.
    int room = c.limit - (int(w.text.size()) - (b - a));
    bool complete = true;
    if (int(text.size()) > room) {
        text.resize(size_t(std::max(0, room)));
        complete = false;
    }
    if (w.style & ES_UPPERCASE)
        std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    if (w.style & ES_LOWERCASE)
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    w.text.replace(size_t(a), size_t(b - a), text);
    // The caret ends after the inserted text with nothing selected. The modified flag and the
    // notifications are left to the caller, through changed_text.
    c.caret = a + int(text.size());
    c.sel_start = c.sel_end = c.caret;
    return complete;
}

// Both ends are clamped, so Delete at the end of the text may pass caret + 1 and simply gets an
// empty range. An empty range returns before changed_text and so neither marks the field modified
// nor notifies the parent.
void delete_range(Window& w, int a, int b)
{
    a = std::clamp(a, 0, int(w.text.size()));
    b = std::clamp(b, 0, int(w.text.size()));
    if (a >= b)
        return;
    w.text.erase(size_t(a), size_t(b - a));
    w.ctl.caret = a;
    w.ctl.sel_start = w.ctl.sel_end = a;
    changed_text(w);
}

// With `extend` only sel_end moves and sel_start stays as the anchor, so the selection can grow,
// shrink or turn round. The text is unchanged and the parent is not notified.
void set_caret(Window& w, int pos, bool extend)
{
    pos = std::clamp(pos, 0, int(w.text.size()));
    w.ctl.caret = pos;
    if (extend) {
        w.ctl.sel_end = pos;
    } else {
        w.ctl.sel_start = w.ctl.sel_end = pos;
    }
    keep_caret_visible(w);
    State::get().changed();
}

// The top line is held between 0 and the last position that still fills the field: 12 lines with 5
// visible allow 0 to 7. Callers can therefore pass a step that is far too large to reach either
// end.
void scroll_lines(Window& w, int delta)
{
    int count = int(line_spans(w).size());
    int max_top = std::max(0, count - visible_lines(w));
    w.ctl.scroll_y = std::clamp(w.ctl.scroll_y + delta, 0, max_top);
    State::get().changed();
}

} // namespace

namespace win16::user {

// Types for automation: the new text replaces the old, under the same limit and case styles as
// EM_REPLACESEL. Returns an error text, or an empty string when there is none to report, which
// includes a field that vanished on taking the focus.
std::string type_into_edit(HWND hwnd, const std::string& text)
{
    auto& s = State::get();
    Window* w = s.window(hwnd);
    if (!w)
        return "no such edit field";
    if (w->style & ES_READONLY)
        return "the edit field is read-only";
    s.set_focus(hwnd);
    // Moving the focus sends messages whose handlers may destroy the field, so the old pointer is
    // not trusted after it.
    w = s.window(hwnd);
    if (!w)
        return {};
    // With everything selected, replace_selection swaps the whole text and has the full limit as
    // its room.
    w->ctl.sel_start = 0;
    w->ctl.sel_end = int(w->text.size());
    bool complete = replace_selection(*w, text);
    changed_text(*w);
    // The part that fitted is kept and announced first; EN_MAXTEXT then tells the parent that the
    // rest was cut.
    if (!complete)
        if (Window* again = s.window(hwnd))
            notify_parent(*again, EN_MAXTEXT);
    return {};
}

} // namespace win16::user

LRESULT win16::user::EditProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    // This refers into the window and is valid only as long as `w` is. Cases that move the focus
    // or notify the parent either return at once or look the window up again and go through
    // w->ctl.
    auto& c = w->ctl;
    bool readonly = w->style & ES_READONLY;
    switch (msg) {
    case WM_CREATE:
        c.caret = c.sel_start = c.sel_end = 0;
        return 0;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        // An editable multi-line field asks for all keys, so that Enter can start a new line
        // instead of being used by the dialog.
        if (multiline(*w) && !readonly)
            code |= DLGC_WANTALLKEYS;
        return code;
    }
    // Setting the text as a whole does not apply the length limit or the case styles, and it
    // clears the modified flag, unlike an edit through replace_selection and changed_text.
    case WM_SETTEXT:
        w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        c.caret = c.sel_start = c.sel_end = 0;
        c.scroll_x = c.scroll_y = 0;
        c.modified = false;
        s.changed();
        notify_parent(*w, EN_UPDATE);
        if (Window* again = s.window(hWnd))
            notify_parent(*again, EN_CHANGE);
        return TRUE;
    case EM_LIMITTEXT:
        // A limit of 0 asks for the largest one, 0x7FFE characters.
        c.limit = wParam ? int(wParam) : 0x7FFE;
        return 0;
    case EM_GETSEL:
        return MAKELONG(std::min(c.sel_start, c.sel_end), std::max(c.sel_start, c.sel_end));
    case EM_SETSEL: {
        int a = LOWORD(lParam), b = HIWORD(lParam);
        int len = int(w->text.size());
        // A start of 0xFFFF drops the selection and leaves the caret where it is. An end of 0xFFFF
        // means the end of the text: in a text of 5 characters, 0 and 0xFFFF select 0 to 5.
        if (a == 0xFFFF) {
            c.sel_start = c.sel_end = c.caret;
        } else {
            if (b == 0xFFFF || b > len)
                b = len;
            c.sel_start = std::min(a, len);
            c.sel_end = b;
            c.caret = b;
        }
        keep_caret_visible(*w);
        s.changed();
        return TRUE;
    }
    case EM_REPLACESEL: {
        bool complete = replace_selection(*w, lParam ? reinterpret_cast<const char*>(lParam) : "");
        changed_text(*w);
        if (!complete)
            if (Window* again = s.window(hWnd))
                notify_parent(*again, EN_MAXTEXT);
        return 0;
    }
    case EM_GETMODIFY:
        return c.modified;
    case EM_SETMODIFY:
        c.modified = wParam != 0;
        return 0;
    case EM_GETLINECOUNT:
        return LRESULT(line_spans(*w).size());
    case EM_LINEINDEX: {
        auto spans = line_spans(*w);
        int line = int(WPARAM(wParam)) == 0xFFFF ? 0 : int(wParam);
        if (int(wParam) == 0xFFFF) {
            for (size_t i = 0; i < spans.size(); ++i)
                if (c.caret >= spans[i].first && c.caret <= spans[i].first + spans[i].second)
                    line = int(i);
        }
        return line < int(spans.size()) ? spans[size_t(line)].first : -1;
    }
    // wParam is a character position, not a line number. The first line that contains it answers,
    // its end position included.
    case EM_LINELENGTH: {
        for (const auto& span : line_spans(*w))
            if (int(wParam) >= span.first && int(wParam) <= span.first + span.second)
                return span.second;
        return 0;
    }
    case EM_LINEFROMCHAR: {
        auto spans = line_spans(*w);
        int pos = int(wParam) == 0xFFFF ? c.caret : int(wParam);
        for (size_t i = 0; i < spans.size(); ++i)
            if (pos <= spans[i].first + spans[i].second)
                return LRESULT(i);
        // A position past the text belongs to the last line; line_spans returns at least one, so
        // the index cannot go below 0.
        return LRESULT(spans.size() - 1);
    }
    case EM_GETLINE: {
        auto spans = line_spans(*w);
        auto* buf = reinterpret_cast<char*>(lParam);
        if (!buf || int(wParam) >= int(spans.size()))
            return 0;
        // The caller passes the buffer's size in its first two bytes. It must be read before the
        // text is copied over it. No terminating zero is written, so the caller has to use the
        // returned length.
        WORD room;
        std::memcpy(&room, buf, sizeof room);
        auto [start, len] = spans[wParam];
        int n = std::min<int>(len, room);
        std::memcpy(buf, w->text.data() + start, size_t(n));
        return n;
    }
    case EM_GETFIRSTVISIBLELINE:
        return multiline(*w) ? c.scroll_y : c.scroll_x;
    case EM_LINESCROLL:
        // The count is signed: a low word of 0xFFFE scrolls up two lines.
        if (multiline(*w))
            scroll_lines(*w, short(LOWORD(lParam)));
        return TRUE;
    case EM_SETREADONLY:
        if (wParam)
            w->style |= ES_READONLY;
        else
            w->style &= ~DWORD(ES_READONLY);
        s.changed();
        return TRUE;
    case EM_CANUNDO:
    case EM_UNDO:
    case EM_EMPTYUNDOBUFFER:
        return 0;
    case WM_CHAR: {
        int ch = int(wParam) & 0xFF;
        if (readonly)
            return 0;
        // Backspace removes the selection, or else the character before the caret. delete_range
        // may notify the parent, so nothing here touches the window afterwards.
        if (ch == 8) {
            if (c.sel_start != c.sel_end)
                delete_range(*w, std::min(c.sel_start, c.sel_end), std::max(c.sel_start, c.sel_end));
            else if (c.caret > 0)
                delete_range(*w, c.caret - 1, c.caret);
            return 0;
        }
        std::string insert;
        // A new line is stored as two characters, and both count against the limit. Other control
        // characters, and Enter in a single-line field, insert nothing.
        if (ch == '\r' && multiline(*w))
            insert = "\r\n";
        else if (ch >= 0x20 && ch != 0x7F)
            insert = std::string(1, char(ch));
        else
            return 0;
        bool complete = replace_selection(*w, insert);
        if (!complete) {
            notify_parent(*w, EN_MAXTEXT);
            return 0;
        }
        changed_text(*w);
        return 0;
    }
    case WM_KEYDOWN: {
        bool shift = lParam & kKeyShift;
        // In a read-only multi-line field the keys move the view instead of the caret. Home and
        // End pass a large step and leave it to scroll_lines to stop at the ends.
        if (multiline(*w) && readonly) {
            switch (wParam) {
            case VK_UP:
                scroll_lines(*w, -1);
                return 0;
            case VK_DOWN:
                scroll_lines(*w, 1);
                return 0;
            case VK_PRIOR:
                scroll_lines(*w, -visible_lines(*w));
                return 0;
            case VK_NEXT:
                scroll_lines(*w, visible_lines(*w));
                return 0;
            case VK_HOME:
                scroll_lines(*w, -0x7FFF);
                return 0;
            case VK_END:
                scroll_lines(*w, 0x7FFF);
                return 0;
            }
            return 0;
        }
        switch (wParam) {
        case VK_LEFT:
            // Stepping left from 0 or right from the end is harmless, as set_caret clamps the
            // position.
            set_caret(*w, c.caret - 1, shift);
            return 0;
        case VK_RIGHT:
            set_caret(*w, c.caret + 1, shift);
            return 0;
        case VK_HOME:
            set_caret(*w, 0, shift);
            return 0;
        case VK_END:
            set_caret(*w, int(w->text.size()), shift);
            return 0;
        case VK_UP:
            if (multiline(*w))
                scroll_lines(*w, -1);
            return 0;
        case VK_DOWN:
            if (multiline(*w))
                scroll_lines(*w, 1);
            return 0;
        case VK_DELETE:
            if (readonly)
                return 0;
            if (c.sel_start != c.sel_end)
                delete_range(*w, std::min(c.sel_start, c.sel_end), std::max(c.sel_start, c.sel_end));
            else
                delete_range(*w, c.caret, c.caret + 1);
            return 0;
        }
        return 0;
    }
    case WM_LBUTTONDOWN:
        s.set_focus(hWnd);
        // The focus change may have destroyed the field, hence the new lookup. The column is the
        // scroll position plus whole characters: scroll_x 4 and x 20 at 8 pixels each give 6.
        if ((w = s.window(hWnd)) && !multiline(*w))
            set_caret(*w, w->ctl.scroll_x + short(LOWORD(lParam)) / metrics().char_width, false);
        return 0;
    case WM_LBUTTONDBLCLK:
        // A double click selects the word under the pointer (what lies between blanks).
        s.set_focus(hWnd);
        if ((w = s.window(hWnd)) && !multiline(*w)) {
            // The clamp lets a click beyond the text select the last word. In "ab cd" position 4
            // grows to 3 and 5, which selects "cd".
            int at = std::clamp(w->ctl.scroll_x + short(LOWORD(lParam)) / metrics().char_width, 0, int(w->text.size()));
            auto blank = [&](int i) { return w->text[size_t(i)] == ' ' || w->text[size_t(i)] == '\t'; };
            int from = at, to = at;
            while (from > 0 && !blank(from - 1))
                --from;
            while (to < int(w->text.size()) && !blank(to))
                ++to;
            // The first call sets the anchor at the word's start, and the second extends the
            // selection from there to its end.
            set_caret(*w, from, false);
            set_caret(*w, to, true);
        }
        return 0;
    // The x position is signed, so dragging past the left edge moves the caret back and scrolls
    // the field: scroll_x 4 and x -16 at 8 pixels each give 2.
    case WM_MOUSEMOVE:
        // Dragging with the left button held selects from where it went down.
        if ((wParam & 0x0001) && s.focus() == hWnd && !multiline(*w))
            set_caret(*w, w->ctl.scroll_x + short(LOWORD(lParam)) / metrics().char_width, true);
        return 0;
    case WM_VSCROLL:
        if (multiline(*w)) {
            switch (wParam) {
            case 0: // SB_LINEUP
                scroll_lines(*w, -1);
                break;
            case 1: // SB_LINEDOWN
                scroll_lines(*w, 1);
                break;
            case 2: // SB_PAGEUP
                scroll_lines(*w, -visible_lines(*w));
                break;
            case 3: // SB_PAGEDOWN
                scroll_lines(*w, visible_lines(*w));
                break;
            }
        }
        return 0;
    case WM_SETFOCUS:
        s.changed();
        notify_parent(*w, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        s.changed();
        notify_parent(*w, EN_KILLFOCUS);
        return 0;
    default:
        return DefWindowProc(hWnd, msg, wParam, lParam);
    }
}

namespace win16::user {

// For the backends: the lines of a multi-line field.
std::vector<std::string> edit_lines(const Window& w)
{
    std::vector<std::string> out;
    // These are the lines that the EM_ messages number, without line breaks or the blanks dropped
    // at a wrap, so scroll_y is an index into them.
    for (auto [start, len] : line_spans(w))
        out.push_back(w.text.substr(size_t(start), size_t(len)));
    return out;
}

} // namespace win16::user
