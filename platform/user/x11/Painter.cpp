/*
 * Draws windows, controls and menus in the Windows 3.1 look onto an X drawable, with core X calls
 * for shapes and Xft for text. paint and paint_popup set m_target and m_draw, do their work and
 * then drop m_draw, so the drawing helpers may run only in between. paint walks down the child
 * tree, and the control painters change the shared clip as they go. Measuring methods such as
 * scroll_parts, edit_index_at and popup_size draw nothing; they use the same insets and sizes as
 * the painters, so that a click lands on what is shown.
 */
#include "Painter.h"

#include "../Backend.h"
#include "../Menu.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

namespace win16::user::x11 {

namespace {

// The Windows 3.1 colours.
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kFace = 0xC0C0C0;      // button faces, scroll bar arrows
constexpr uint32_t kShadow = 0x808080;    // their shadows
constexpr uint32_t kGrayText = 0x808080;  // disabled controls and grayed menu items
constexpr uint32_t kHighlight = 0x000080; // the selection and the lit menu item
constexpr uint32_t kTrack = 0xE0E0E0;     // a scroll bar's track

bool is(const Window& w, const char* cls) { return equal_nocase(w.class_name, cls); }

// A menu item's text is its label, a tab and its accelerator. Without a tab, find gives npos and
// substr returns the whole text, so the label needs no special case.
std::string before_tab(const std::string& s) { return s.substr(0, s.find('\t')); }
std::string after_tab(const std::string& s)
{
    size_t t = s.find('\t');
    return t == std::string::npos ? "" : s.substr(t + 1);
}

// The text without its '&' markers and the index of the underlined letter in it (-1: none).
std::pair<std::string, int> split_prefix(const std::string& text)
{
    std::string out;
    int mark = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        // "&File" gives "File" and 0, and "A&&B" gives "A&B" and -1. Only the first single '&'
        // sets the mark, though later ones are dropped too; an '&' at the very end has no letter
        // to mark and stays as text.
        if (text[i] == '&' && i + 1 < text.size()) {
            if (text[i + 1] != '&' && mark < 0)
                mark = int(out.size());
            else if (text[i + 1] == '&')
                out += '&';
            ++i;
            if (text[i] != '&')
                out += text[i];
            continue;
        }
        out += text[i];
    }
    return {out, mark};
}

uint32_t background_of(const Window& w)
{
    // A window's class brush: a stock brush (GetStockObject's handles), a system colour plus
    // one, or else the white of dialogs.
    if (w.cls && w.cls->wc.hbrBackground) {
        WORD brush = WORD(w.cls->wc.hbrBackground);
        switch (brush) {
        case 0x7F01: // LTGRAY_BRUSH
            return kFace;
        case 0x7F02: // GRAY_BRUSH
            return kShadow;
        case 0x7F03: // DKGRAY_BRUSH
            return 0x404040;
        case 0x7F04: // BLACK_BRUSH
            return kBlack;
        case COLOR_BTNFACE + 1:
            return kFace;
        case COLOR_BACKGROUND + 1:
            return 0x008080;
        default:
            return kWhite;
        }
    }
    return kWhite;
}

// The border's pixel, if there is one, plus a margin of two. Painting, hit testing and line_fit
// all start from this value, so a change here moves them together.
int edit_inset(const Window& e) { return ((e.style & WS_BORDER) ? 1 : 0) + 2; }

} // namespace

Painter::Painter(Connection& c) : m_c(c)
{
    m_gc = XCreateGC(c.display(), c.root(), 0, nullptr);
    // Windows' base units: the average width of "A".."Z" and "a".."z", rounded, and the height.
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    XGlyphInfo info{};
    XftTextExtents8(c.display(), c.font(), reinterpret_cast<const FcChar8*>(kLetters), 52, &info);
    // The advance of all 52 letters is divided by 26 and then halved with rounding: 390 pixels
    // give 15, then 16 / 2 = 8. The floor of 1, here and for the height, matters because tab stops
    // and row counts divide by these values.
    m_char_width = std::max(1, (info.xOff / 26 + 1) / 2);
    m_char_height = std::max(1, c.font()->ascent + c.font()->descent);
    // Widths are measured once for each byte value, so that line_fit can add them up without
    // asking Xft about every character.
    for (int ch = 1; ch < 256; ++ch)
        m_advance[ch] = text_width(std::string(1, char(ch)));
}

Painter::~Painter()
{
    // The GC belongs to the display connection, so it can be freed only while that is still open.
    if (m_gc && m_c.display())
        XFreeGC(m_c.display(), m_gc);
}

// ---- primitives ----

void Painter::set_clip(const RECT& r)
{
    // Shapes are clipped by the GC and text by the Xft draw, so both get the same rectangle;
    // setting only one would let the other spill. An inverted rectangle becomes an empty one,
    // which hides everything. m_draw must exist by now.
    XRectangle xr{short(r.left), short(r.top), (unsigned short)std::max<LONG>(0, r.right - r.left),
                  (unsigned short)std::max<LONG>(0, r.bottom - r.top)};
    XSetClipRectangles(m_c.display(), m_gc, 0, 0, &xr, 1, Unsorted);
    XftDrawSetClipRectangles(m_draw, 0, 0, &xr, 1);
}

void Painter::fill(int x, int y, int w, int h, uint32_t rgb)
{
    // X takes the size as unsigned, so a negative width let through here would turn into a huge
    // one. Callers rely on this when a small control leaves nothing to fill.
    if (w <= 0 || h <= 0)
        return;
    XSetForeground(m_c.display(), m_gc, m_c.pixel(rgb));
    XFillRectangle(m_c.display(), m_target, m_gc, x, y, unsigned(w), unsigned(h));
}

void Painter::frame(int x, int y, int w, int h, uint32_t rgb)
{
    // The lines lie inside the rectangle: the last row is y + h - 1 and the last column x + w - 1.
    fill(x, y, w, 1, rgb);
    fill(x, y + h - 1, w, 1, rgb);
    fill(x, y, 1, h, rgb);
    fill(x + w - 1, y, 1, h, rgb);
}

void Painter::line(int x0, int y0, int x1, int y1, uint32_t rgb)
{
    XSetForeground(m_c.display(), m_gc, m_c.pixel(rgb));
    XDrawLine(m_c.display(), m_target, m_gc, x0, y0, x1, y1);
}

void Painter::bevel(int x, int y, int w, int h, bool pressed)
{
    // Inside a black frame: the face, lit at the top left, shadowed at the bottom right; a
    // pressed button has only the shadow, at the top left.
    fill(x, y, w, h, kFace);
    if (pressed) {
        fill(x, y, w, 1, kShadow);
        fill(x, y, 1, h, kShadow);
        return;
    }
    fill(x, y, w - 1, 1, kWhite);
    fill(x, y, 1, h - 1, kWhite);
    // The shadow is two pixels thick. Its inner lines start one pixel in, and the light lines stop
    // one pixel short, so the two meet on a diagonal at the top right and bottom left corners.
    fill(x, y + h - 1, w, 1, kShadow);
    fill(x + w - 1, y, 1, h, kShadow);
    fill(x + 1, y + h - 2, w - 1, 1, kShadow);
    fill(x + w - 2, y + 1, 1, h - 1, kShadow);
}

void Painter::focus_rect(int x, int y, int w, int h, uint32_t rgb)
{
    // A dotted rectangle, every other pixel, as DrawFocusRect draws it.
    XSetForeground(m_c.display(), m_gc, m_c.pixel(rgb));
    for (int i = 0; i < w; i += 2) {
        XDrawPoint(m_c.display(), m_target, m_gc, x + i, y);
        XDrawPoint(m_c.display(), m_target, m_gc, x + i, y + h - 1);
    }
    for (int i = 0; i < h; i += 2) {
        XDrawPoint(m_c.display(), m_target, m_gc, x, y + i);
        XDrawPoint(m_c.display(), m_target, m_gc, x + w - 1, y + i);
    }
}

void Painter::arrow(int cx, int cy, bool up, uint32_t rgb)
{
    // Four rows of 1, 3, 5 and 7 pixels. The tip is at cy - 2 pointing up and at cy + 1 pointing
    // down, so both arrows cover the same rows.
    for (int i = 0; i < 4; ++i) {
        int y = up ? cy - 2 + i : cy + 1 - i;
        fill(cx - i, y, 2 * i + 1, 1, rgb);
    }
}

void Painter::draw_image(const Image& img, int x, int y)
{
    if (!img.width)
        return;
    for (int j = 0; j < img.height; ++j)
        for (int i = 0; i < img.width; ++i) {
            uint32_t p = img.argb[size_t(j) * size_t(img.width) + size_t(i)];
            // There is no blending: a pixel at least half opaque is drawn in full, and the rest
            // leave the background as it is.
            if ((p >> 24) < 0x80)
                continue;
            XSetForeground(m_c.display(), m_gc, m_c.pixel(p & 0xFFFFFF));
            XDrawPoint(m_c.display(), m_target, m_gc, x + i, y + j);
        }
}

int Painter::text_width(const std::string& ansi, XftFont* font, bool prefix)
{
    font = font ? font : m_c.font();
    // With prefix set, the '&' markers are taken out before measuring, just as text does before
    // drawing. Pass the same flag to both, or centred and right-aligned labels shift by the width
    // of the markers.
    std::string plain = prefix ? split_prefix(ansi).first : ansi;
    std::string utf8 = ansi_to_utf8(plain);
    XGlyphInfo info{};
    XftTextExtentsUtf8(m_c.display(), font, reinterpret_cast<const FcChar8*>(utf8.data()), int(utf8.size()), &info);
    // xOff is the advance to the next character rather than the extent of the ink, so trailing
    // spaces count and pieces of text can be set one after another.
    return info.xOff;
}

int Painter::text(int x, int y, const std::string& ansi, uint32_t rgb, XftFont* font, bool prefix)
{
    font = font ? font : m_c.font();
    auto [plain, mark] = prefix ? split_prefix(ansi) : std::pair<std::string, int>{ansi, -1};
    std::string utf8 = ansi_to_utf8(plain);
    XftDrawStringUtf8(m_draw, m_c.xft_color(rgb), font, x, y, reinterpret_cast<const FcChar8*>(utf8.data()),
                      int(utf8.size()));
    // The mark is an index into the ANSI text, where one byte is one character; in the UTF-8 copy
    // it could point into the middle of a character. The underline starts after the width of the
    // text before the mark.
    if (mark >= 0 && size_t(mark) < plain.size()) {
        int from = text_width(plain.substr(0, size_t(mark)), font);
        int w = text_width(plain.substr(size_t(mark), 1), font);
        fill(x + from, y + 1, std::max(1, w), 1, rgb);
    }
    // The advance is returned so that callers can go on from it, as the tab columns do, or size a
    // focus rectangle.
    return text_width(plain, font);
}

std::vector<std::string> Painter::break_lines(const std::string& ansi, int width, bool prefix)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The test is <= so that text ending in a newline yields a last empty line, and empty text
    // yields one empty line instead of none.
    while (start <= ansi.size()) {
        size_t nl = ansi.find('\n', start);
        std::string para = ansi.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!para.empty() && para.back() == '\r')
            para.pop_back();
        // Lines with tabs are columns: they keep their width.
        if (para.find('\t') != std::string::npos || text_width(para, nullptr, prefix) <= width) {
            out.push_back(para);
        } else {
            std::string cur;
            size_t i = 0;
            while (i < para.size()) {
                size_t sp = para.find(' ', i);
                std::string word = para.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
                std::string next = cur.empty() ? word : cur + " " + word;
                // A line is broken only when it already holds something, so a word wider than the
                // line gets one to itself and sticks out. With room for seven characters of equal
                // width, "one two three" becomes "one two" and "three".
                if (!cur.empty() && text_width(next, nullptr, prefix) > width) {
                    out.push_back(cur);
                    cur = word;
                } else {
                    cur = next;
                }
                if (sp == std::string::npos)
                    break;
                i = sp + 1;
            }
            out.push_back(cur);
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

// ---- windows ----

void Painter::paint(Window& w, Drawable target, int width, int height, std::vector<MenuSpot>* bar)
{
    // These two serve every drawing helper until the end of the call. set_clip uses m_draw, so it
    // can't come before the XftDrawCreate.
    m_target = target;
    m_draw = XftDrawCreate(m_c.display(), target, m_c.visual(), m_c.colormap());
    RECT all{0, 0, width, height};
    set_clip(all);
    fill(0, 0, width, height, background_of(w));
    // Child rectangles count from below the menu bar, so the children are moved down by its
    // height. The mouse code subtracts the same height under the same condition on menu and kind.
    int oy = 0;
    if (w.menu && w.kind == Kind::Window)
        if (MenuObject* m = menu_object(w.menu)) {
            paint_menu_bar(w, m->menu, width, bar);
            oy = menu_height();
        }
    paint_children(w, 0, oy, RECT{0, oy, width, height});
    // The draw is bound to this one target, so it is destroyed here and made anew for the next
    // paint.
    XftDrawDestroy(m_draw);
    m_draw = nullptr;
}

void Painter::paint_children(Window& parent, int ox, int oy, const RECT& clip)
{
    auto& s = State::get();
    // Later children are painted over earlier ones. child_at walks the list backwards, so a click
    // goes to the one seen on top.
    for (HWND h : parent.children) {
        Window* c = s.window(h);
        if (!c || !c->visible())
            continue;
        RECT r{ox + c->rect.left, oy + c->rect.top, ox + c->rect.right, oy + c->rect.bottom};
        // The part of the child inside its parent's clip: with a clip from 0 to 100, a child from
        // 80 to 140 keeps 80 to 100. The cut is handed down to the child's own children, while r
        // keeps the uncut place for layout.
        RECT cut{std::max(r.left, clip.left), std::max(r.top, clip.top), std::min(r.right, clip.right),
                 std::min(r.bottom, clip.bottom)};
        if (cut.right <= cut.left || cut.bottom <= cut.top)
            continue;
        // This has to be set anew for each child, because the control painted before may have left
        // a different clip behind.
        set_clip(cut);
        paint_control(*c, r);
        if (!c->children.empty() && !is(*c, "LISTBOX") && !is(*c, "EDIT"))
            paint_children(*c, r.left, r.top, cut);
    }
    set_clip(clip);
}

void Painter::paint_control(Window& c, const RECT& r)
{
    auto& s = State::get();
    bool focus = s.focus() == c.hwnd;
    // A control also looks grayed when its top-level window is disabled, as an owner is while its
    // modal dialog is up.
    bool enabled = IsWindowEnabled(c.hwnd) && IsWindowEnabled(s.top_level(c.hwnd));
    if (is(c, "BUTTON"))
        paint_button(c, r, focus, enabled);
    else if (is(c, "STATIC"))
        paint_static(c, r, enabled);
    else if (is(c, "EDIT"))
        paint_edit(c, r, focus, enabled);
    else if (is(c, "LISTBOX"))
        paint_list(c, r, focus, enabled);
    else
        fill(r.left, r.top, r.right - r.left, r.bottom - r.top, background_of(c));
}

void Painter::paint_button(Window& c, const RECT& r, bool focus, bool enabled)
{
    DWORD type = c.style & 0x0F;
    int x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
    XftFont* font = m_c.font();
    // text takes a baseline rather than a top edge, so the ascent is added after the line has been
    // centred in the height.
    int baseline = y + (h - m_char_height) / 2 + font->ascent;
    uint32_t ink = enabled ? kBlack : kGrayText;
    if (type == BS_GROUPBOX) {
        // The frame starts half a line down so that the title straddles its top edge, and the
        // white patch behind the title interrupts the line. The inside isn't filled, because that
        // would wipe out controls already painted there.
        int top = y + m_char_height / 2;
        frame(x, top, w, h - (top - y), kBlack);
        if (!c.text.empty()) {
            int tw = text_width(c.text, font, true);
            fill(x + 6, y, tw + 4, m_char_height, kWhite);
            text(x + 8, y + font->ascent, c.text, ink, font, true);
        }
        return;
    }
    bool check = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
    bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
    if (check || radio) {
        // The box is 13 pixels, or less in a lower control, and the drawing below is scaled from
        // it.
        int box = std::min(13, h);
        int by = y + (h - box) / 2;
        if (check) {
            // State 2, the third state, is shown as a grey box without the X, which belongs to
            // state 1 alone.
            fill(x, by, box, box, c.ctl.checked == 2 ? kFace : kWhite);
            frame(x, by, box, box, kBlack);
            if (c.ctl.checked == 1 || c.ctl.pushed) {
                if (c.ctl.checked == 1)
                    for (int i = 2; i < box - 2; ++i) {
                        // The X of a Windows 3.1 check box, corner to corner.
                        fill(x + i, by + i, 1, 1, kBlack);
                        fill(x + box - 1 - i, by + i, 1, 1, kBlack);
                    }
                if (c.ctl.pushed)
                    frame(x + 1, by + 1, box - 2, box - 2, kBlack);
            }
        } else {
            XSetForeground(m_c.display(), m_gc, m_c.pixel(kWhite));
            // X measures arcs in 64ths of a degree, so 360 * 64 is the full circle. The size is
            // box - 1 because the outline drawn next reaches one pixel beyond its given width and
            // height.
            XFillArc(m_c.display(), m_target, m_gc, x, by, unsigned(box - 1), unsigned(box - 1), 0, 360 * 64);
            XSetForeground(m_c.display(), m_gc, m_c.pixel(kBlack));
            XDrawArc(m_c.display(), m_target, m_gc, x, by, unsigned(box - 1), unsigned(box - 1), 0, 360 * 64);
            if (c.ctl.checked)
                XFillArc(m_c.display(), m_target, m_gc, x + 3, by + 3, unsigned(box - 7), unsigned(box - 7), 0, 360 * 64);
        }
        int tx = x + box + 4;
        int tw = text(tx, baseline, c.text, ink, font, true);
        if (focus)
            focus_rect(tx - 1, baseline - font->ascent - 1, tw + 2, m_char_height + 2);
        return;
    }
    // A push button: a black frame with its corners left out, the default button's twice as
    // heavy; a 3-D face inside; the label centred, and the focus dotted round it.
    bool def = type == BS_DEFPUSHBUTTON;
    bool pushed = c.ctl.pushed;
    fill(x + 1, y, w - 2, 1, kBlack);
    fill(x + 1, y + h - 1, w - 2, 1, kBlack);
    fill(x, y + 1, 1, h - 2, kBlack);
    fill(x + w - 1, y + 1, 1, h - 2, kBlack);
    // The thickness of the black frame, which decides where the 3-D face begins: 1, or 2 for the
    // default button.
    int in = 1;
    if (def) {
        frame(x + 1, y + 1, w - 2, h - 2, kBlack);
        in = 2;
    }
    bevel(x + in, y + in, w - 2 * in, h - 2 * in, pushed);
    std::string label = c.text;
    int tw = text_width(label, font, true);
    // A pushed button moves its label one pixel right and down; the focus rectangle is placed from
    // tx and ty, so it moves along.
    int tx = x + (w - tw) / 2 + (pushed ? 1 : 0);
    int ty = baseline + (pushed ? 1 : 0);
    if (enabled) {
        text(tx, ty, label, kBlack, font, true);
    } else {
        // Grayed as Windows grays a label: etched, white under grey.
        text(tx + 1, ty + 1, label, kWhite, font, true);
        // The grey copy must come after the white one so that it lies on top where they overlap.
        text(tx, ty, label, kShadow, font, true);
    }
    if (focus)
        focus_rect(tx - 2, ty - font->ascent - 1, tw + 4, m_char_height + 2);
}

void Painter::paint_static(Window& c, const RECT& r, bool enabled)
{
    DWORD type = c.style & 0x0F;
    int x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
    switch (type) {
    case SS_ICON:
        draw_image(icon_image(c.ctl.icon), x, y);
        return;
    case SS_BLACKRECT:
        fill(x, y, w, h, kBlack);
        return;
    case SS_GRAYRECT:
        fill(x, y, w, h, kShadow);
        return;
    case SS_WHITERECT:
        fill(x, y, w, h, kWhite);
        return;
    case SS_BLACKFRAME:
        frame(x, y, w, h, kBlack);
        return;
    case SS_GRAYFRAME:
        frame(x, y, w, h, kShadow);
        return;
    case SS_WHITEFRAME:
        frame(x, y, w, h, kWhite);
        return;
    default:
        break;
    }
    bool prefix = !(c.style & SS_NOPREFIX);
    // Only these three types wrap. Other text types are drawn as a single line, whatever their
    // width.
    bool wrap = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
    std::vector<std::string> lines = wrap ? break_lines(c.text, w, prefix) : std::vector<std::string>{c.text};
    XftFont* font = m_c.font();
    uint32_t ink = enabled ? kBlack : kGrayText;
    int tab = 8 * m_char_width;
    for (size_t i = 0; i < lines.size(); ++i) {
        int baseline = y + int(i) * m_char_height + font->ascent;
        // Lines that begin below the control are skipped, but the first one is drawn even if the
        // control has no height.
        if (baseline - font->ascent >= y + h && i > 0)
            break;
        const std::string& l = lines[i];
        int lw = text_width(l, font, prefix);
        // The alignment applies to lines without tabs; a line with tabs starts its columns at the
        // left edge.
        int lx = type == SS_CENTER ? x + (w - lw) / 2 : type == SS_RIGHT ? x + w - lw : x;
        if (l.find('\t') == std::string::npos) {
            text(lx, baseline, l, ink, font, prefix);
            continue;
        }
        // Columns: each tab goes on to the next stop of eight average characters.
        int at = x;
        size_t from = 0;
        for (;;) {
            size_t t = l.find('\t', from);
            std::string part = l.substr(from, t == std::string::npos ? std::string::npos : t - from);
            at += text(at, baseline, part, ink, font, prefix);
            if (t == std::string::npos)
                break;
            // With 7-pixel characters the stops are 56 apart: text ending at 60 goes on at (60 /
            // 56 + 1) * 56 = 112. Text ending exactly on a stop moves to the next one, so columns
            // don't touch.
            at = x + ((at - x) / tab + 1) * tab;
            from = t + 1;
        }
    }
}

namespace {

// The first character a single-line edit shows: its scroll position, moved as far as needed
// to keep the caret inside `inner` pixels.
template <typename Width>
int first_shown(const Window& e, const std::string& shown, int inner, Width width)
{
    // Both positions are clamped to the text first, since substr throws when it starts past the
    // end.
    int caret = std::clamp(e.ctl.caret, 0, int(shown.size()));
    int first = std::clamp(e.ctl.scroll_x, 0, int(shown.size()));
    if (caret < first)
        first = caret;
    // Characters are dropped on the left until the text up to the caret fits: at 10 pixels each, a
    // caret at 8 and 50 pixels of room move the start from 0 to 3. scroll_x itself isn't changed.
    while (first < caret && width(shown.substr(size_t(first), size_t(caret - first))) > inner)
        ++first;
    return first;
}

std::string shown_text(const Window& e)
{
    // One star for each byte keeps the caret and selection indexes valid for the hidden text.
    return (e.style & ES_PASSWORD) ? std::string(e.text.size(), '*') : e.text;
}

} // namespace

int Painter::edit_index_at(const Window& e, int x)
{
    int inset = edit_inset(e);
    int inner = e.rect.right - e.rect.left - 2 * inset;
    std::string shown = shown_text(e);
    // Starts from the same first character as paint_edit, otherwise a click in a scrolled field
    // would pick the wrong one. x counts from the control's left edge.
    int first = first_shown(e, shown, inner, [&](const std::string& t) { return text_width(t); });
    int at = x - inset;
    int acc = 0;
    for (int i = first; i < int(shown.size()); ++i) {
        int cw = text_width(shown.substr(size_t(i), 1));
        // The nearer edge of a character wins: on one 8 pixels wide, offset 3 gives its own index
        // and offset 4 the next. A point left of the text gives the first character shown, and one
        // past the end gives the length.
        if (at < acc + cw / 2)
            return i;
        acc += cw;
    }
    return int(shown.size());
}

void Painter::paint_edit(Window& c, const RECT& r, bool focus, bool enabled)
{
    int x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
    XftFont* font = m_c.font();
    bool readonly = c.style & ES_READONLY;
    fill(x, y, w, h, kWhite);
    if (c.style & WS_BORDER)
        frame(x, y, w, h, kBlack);
    int inset = edit_inset(c);
    uint32_t ink = enabled ? kBlack : kGrayText;
    // The selection's ends may be stored in either order, so they are sorted before use.
    int a = std::min(c.ctl.sel_start, c.ctl.sel_end), b = std::max(c.ctl.sel_start, c.ctl.sel_end);
    if (!(c.style & ES_MULTILINE)) {
        std::string shown = shown_text(c);
        int inner = w - 2 * inset;
        int first = first_shown(c, shown, inner, [&](const std::string& t) { return text_width(t); });
        int baseline = y + (h - m_char_height) / 2 + font->ascent;
        // The clip is one pixel wider than the text area on each side. first_shown lets the caret
        // stand exactly at the end of that area, where its one-pixel line would otherwise be cut
        // off.
        RECT in{x + inset - 1, y + 1, x + w - inset + 1, y + h - 1};
        set_clip(RECT{std::max(in.left, r.left), std::max(in.top, r.top), std::min(in.right, r.right), std::min(in.bottom, r.bottom)});
        int tx = x + inset;
        std::string visible = shown.substr(size_t(first));
        text(tx, baseline, visible, ink, font);
        if (focus && a != b) {
            // The part scrolled off to the left is cut away first. What remains is drawn again in
            // white on the highlight, over the plain text already there.
            int sa = std::max(a, first), sb = std::max(b, first);
            if (sb > sa) {
                int px = tx + text_width(shown.substr(size_t(first), size_t(sa - first)));
                std::string sel = shown.substr(size_t(sa), size_t(sb - sa));
                fill(px, baseline - font->ascent, text_width(sel), m_char_height, kHighlight);
                text(px, baseline, sel, kWhite, font);
            }
        }
        if (focus && !readonly && m_caret_shown) {
            int caret = std::clamp(c.ctl.caret, first, int(shown.size()));
            int cx = tx + text_width(shown.substr(size_t(first), size_t(caret - first)));
            fill(cx, baseline - font->ascent, 1, m_char_height, kBlack);
        }
        return;
    }
    auto sb = scroll_parts(c);
    // scroll_parts counts from the control's own corner, so r.left is added to get a position on
    // the target. The text ends where the bar begins.
    int text_right = sb ? sb->bar.left + r.left : x + w - inset;
    set_clip(RECT{x + 1, y + 1, std::min<int>(text_right, r.right), y + h - 1});
    auto lines = edit_lines(c);
    // The stored position may lie past the end when the text has become shorter, so it is held to
    // the last line.
    int first = std::clamp(c.ctl.scroll_y, 0, std::max(0, int(lines.size()) - 1));
    int tab = 8 * m_char_width;
    for (int i = 0; first + i < int(lines.size()); ++i) {
        int top = y + inset - 1 + i * m_char_height;
        if (top >= y + h)
            break;
        const std::string& l = lines[size_t(first + i)];
        int at = x + inset;
        size_t from = 0;
        for (;;) {
            size_t t = l.find('\t', from);
            at += text(at, top + font->ascent, l.substr(from, t == std::string::npos ? std::string::npos : t - from), ink, font);
            if (t == std::string::npos)
                break;
            // Stops are measured from the text's left margin, as in line_fit, so a line measured
            // there takes up the same columns when drawn.
            at = x + inset + ((at - x - inset) / tab + 1) * tab;
            from = t + 1;
        }
    }
    // The text clip ends at the scroll bar's left edge, so it has to be widened before the bar is
    // drawn.
    set_clip(r);
    if (sb)
        paint_scroll_bar(*sb, r.left, r.top, enabled);
    if (focus && readonly)
        focus_rect(x + 2, y + 2, (sb ? sb->bar.left : w) - 3, h - 4);
}

int Painter::line_fit(const Window& e, const std::string& text)
{
    int inset = edit_inset(e);
    // Room for the bar is taken off whenever the style asks for one, matching scroll_parts, which
    // gives an edit field its bar even if all lines fit.
    int inner = e.rect.right - e.rect.left - 2 * inset - ((e.style & WS_VSCROLL) ? kScrollWidth : 0);
    int tab = 8 * m_char_width;
    int at = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        // A tab counts up to its next stop. With 7-pixel letters "ab" ends at 14, the tab at 56
        // and "c" at 63, so 60 pixels of room give 3.
        int next = ch == '\t' ? (at / tab + 1) * tab : at + m_advance[ch];
        // The result is the number of characters that fit, which is 0 when even the first is too
        // wide; a caller that breaks lines has to move on by itself then.
        if (next > inner)
            return int(i);
        at = next;
    }
    return int(text.size());
}

std::optional<ScrollParts> Painter::scroll_parts(const Window& c)
{
    if (!(c.style & WS_VSCROLL))
        return std::nullopt;
    int w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
    int b = (c.style & WS_BORDER) ? 1 : 0;
    int first = 0, shown = 1, total = 1;
    if (is(c, "LISTBOX")) {
        shown = std::max(1, (h - 2 * b) / m_char_height);
        total = int(c.ctl.items.size());
        if (total <= shown)
            return std::nullopt; // a list shows its bar only when it has more than fits
        first = c.ctl.top;
    } else {
        shown = std::max(1, (h - 2 * b) / m_char_height);
        total = std::max(1, int(edit_lines(c).size()));
        first = c.ctl.scroll_y;
    }
    ScrollParts p;
    int sw = kScrollWidth;
    p.bar = RECT{w - b - sw, b, w - b, h - b};
    int bh = p.bar.bottom - p.bar.top;
    // In a low control the two arrows share the height instead of overlapping.
    int arrow_h = std::min(sw, bh / 2);
    p.up = RECT{p.bar.left, p.bar.top, p.bar.right, p.bar.top + arrow_h};
    p.down = RECT{p.bar.left, p.bar.bottom - arrow_h, p.bar.right, p.bar.bottom};
    int track = p.down.top - p.up.bottom;
    int thumb = std::min(sw, track);
    // Otherwise the thumb stays an empty rectangle, and painting and mouse code both test bottom >
    // top before using it. The condition also keeps max_first above 0 for the division.
    if (total > shown && track > thumb) {
        int max_first = total - shown;
        int ty = p.up.bottom + (track - thumb) * std::clamp(first, 0, max_first) / max_first;
        p.thumb = RECT{p.bar.left, ty, p.bar.right, ty + thumb};
    }
    return p;
}

void Painter::paint_scroll_bar(const ScrollParts& p, int ox, int oy, bool enabled)
{
    // The parts come relative to the control, and ox and oy move them to its place on the target.
    // Each box is a black frame with a raised face inside.
    auto box = [&](const RECT& r) {
        frame(ox + r.left, oy + r.top, r.right - r.left, r.bottom - r.top, kBlack);
        bevel(ox + r.left + 1, oy + r.top + 1, r.right - r.left - 2, r.bottom - r.top - 2, false);
    };
    fill(ox + p.bar.left, oy + p.bar.top, p.bar.right - p.bar.left, p.bar.bottom - p.bar.top, kTrack);
    frame(ox + p.bar.left, oy + p.bar.top, p.bar.right - p.bar.left, p.bar.bottom - p.bar.top, kBlack);
    box(p.up);
    box(p.down);
    uint32_t ink = enabled ? kBlack : kGrayText;
    arrow(ox + (p.up.left + p.up.right) / 2, oy + (p.up.top + p.up.bottom) / 2, true, ink);
    arrow(ox + (p.down.left + p.down.right) / 2, oy + (p.down.top + p.down.bottom) / 2, false, ink);
    if (p.thumb.bottom > p.thumb.top)
        box(p.thumb);
}

void Painter::paint_list(Window& c, const RECT& r, bool focus, bool enabled)
{
    int x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
    XftFont* font = m_c.font();
    fill(x, y, w, h, kWhite);
    int b = (c.style & WS_BORDER) ? 1 : 0;
    if (b)
        frame(x, y, w, h, kBlack);
    auto sb = scroll_parts(c);
    // The bar's left edge already counts from the control's corner, so the border is taken off
    // once in either case.
    int text_w = (sb ? sb->bar.left : w - b) - b;
    int rows = std::max(1, (h - 2 * b) / m_char_height);
    int count = int(c.ctl.items.size());
    set_clip(RECT{x + b, y + b, std::min<int>(x + b + text_w, r.right), std::min<int>(y + h - b, r.bottom)});
    // One row more than fits is drawn, so that a partly visible last row appears, cut off by the
    // clip.
    for (int i = 0; i <= rows && c.ctl.top + i < count; ++i) {
        int index = c.ctl.top + i;
        int top = y + b + i * m_char_height;
        bool sel = index == c.ctl.cursel;
        if (sel)
            fill(x + b, top, text_w, m_char_height, kHighlight);
        text(x + b + 2, top + font->ascent, c.ctl.items[size_t(index)].text,
             sel ? kWhite : enabled ? kBlack : kGrayText, font);
        // Without a selection the focus goes on the first row shown, and in an empty list on the
        // place where the first row would be, so the focus can be seen in either case.
        if (focus && (sel || (c.ctl.cursel < 0 && i == 0)))
            focus_rect(x + b, top, text_w, m_char_height, sel ? kWhite : kBlack);
    }
    if (focus && count == 0)
        focus_rect(x + b, y + b, text_w, m_char_height);
    set_clip(r);
    if (sb)
        paint_scroll_bar(*sb, r.left, r.top, enabled);
}

void Painter::paint_menu_bar(Window& w, const win16::res::Menu& menu, int width, std::vector<MenuSpot>* bar)
{
    auto& s = State::get();
    XftFont* font = m_c.bold_font();
    int h = menu_height();
    fill(0, 0, width, h, kWhite);
    fill(0, h - 1, width, 1, kBlack);
    int at = m_char_width / 2;
    for (size_t i = 0; i < menu.items.size(); ++i) {
        const auto& item = menu.items[i];
        std::string label = before_tab(item.text);
        int tw = text_width(label, font, true);
        int iw = tw + 2 * m_char_width;
        // The open menu is shared state, so the window is compared as well; otherwise the same
        // position would light up in other windows' bars.
        bool lit = s.m_menu.hwnd == w.hwnd && s.m_menu.bar == int(i);
        if (lit)
            fill(at, 1, iw, h - 3, kHighlight);
        text(at + m_char_width, (h - 1 - m_char_height) / 2 + font->ascent, label,
             lit ? kWhite : item.grayed ? kGrayText : kBlack, font, true);
        // The spots are appended for hit testing, with item -1 standing for the bar itself. They
        // follow one another without gaps, because each label carries its own margin of one
        // character on both sides.
        if (bar)
            bar->push_back(MenuSpot{int(i), -1, RECT{at, 0, at + iw, h}});
        at += iw;
    }
}

Extent Painter::popup_size(const win16::res::MenuItem& bar_item)
{
    XftFont* font = m_c.bold_font();
    int left = 0, right = 0, height = 2;
    // paint_popup has to step by the same heights: 8 for a separator and the character height plus
    // 4 for an item. At a height of 16, three items and a separator need 2 + 60 + 8 = 70.
    for (const auto& item : bar_item.popup) {
        left = std::max(left, text_width(before_tab(item.text), font, true));
        right = std::max(right, text_width(after_tab(item.text), font, false));
        height += item.separator ? 8 : m_char_height + 4;
    }
    // Frame, left margin, widest label, a gap with the widest accelerator if there is one, and
    // right margin. With 7-pixel characters, a label of 60 and an accelerator of 40 make 2 + 14 +
    // 60 + 21 + 40 + 14 = 151.
    int width = 2 + 2 * m_char_width + left + (right ? 3 * m_char_width + right : 0) + 2 * m_char_width;
    return Extent{width, height};
}

void Painter::paint_popup(const win16::res::MenuItem& bar_item, int bar, int lit, Drawable target, int width,
                          int height, std::vector<MenuSpot>* items)
{
    m_target = target;
    m_draw = XftDrawCreate(m_c.display(), target, m_c.visual(), m_c.colormap());
    set_clip(RECT{0, 0, width, height});
    XftFont* font = m_c.bold_font();
    fill(0, 0, width, height, kWhite);
    frame(0, 0, width, height, kBlack);
    int y = 1;
    for (size_t i = 0; i < bar_item.popup.size(); ++i) {
        const auto& item = bar_item.popup[i];
        // A separator records no spot, so a click on it hits nothing, yet it still takes up an
        // index. The item numbers here, in lit and in the spots are therefore positions in the
        // popup list.
        if (item.separator) {
            fill(1, y + 3, width - 2, 1, kBlack);
            y += 8;
            continue;
        }
        int ih = m_char_height + 4;
        bool on = int(i) == lit;
        uint32_t ink = on ? kWhite : item.grayed ? kGrayText : kBlack;
        if (on)
            fill(1, y, width - 2, ih, kHighlight);
        int baseline = y + 2 + font->ascent;
        if (item.checked) {
            // A check mark in the left margin.
            for (int k = 0; k < 3; ++k)
                fill(4 + k, baseline - 4 + k, 1, 2, ink);
            for (int k = 0; k < 5; ++k)
                fill(7 + k, baseline - 2 - k, 1, 2, ink);
        }
        text(1 + 2 * m_char_width, baseline, before_tab(item.text), ink, font, true);
        std::string accel = after_tab(item.text);
        // Accelerators are aligned on their right edge, two characters in from the frame, which is
        // the margin popup_size allows for.
        if (!accel.empty())
            text(width - 1 - 2 * m_char_width - text_width(accel, font), baseline, accel, ink, font);
        if (items)
            items->push_back(MenuSpot{bar, int(i), RECT{1, y, width - 1, y + ih}});
        y += ih;
    }
    XftDrawDestroy(m_draw);
    m_draw = nullptr;
}

const Image& Painter::icon_image(HICON icon)
{
    if (!icon)
        return m_none;
    // Each icon is decoded once and then served from the cache, since controls ask for it at every
    // paint.
    auto it = m_icons.find(icon);
    if (it != m_icons.end())
        return it->second;
    Image img;
    if (icon >= 32512 && icon <= 32516) {
        img = system_icon_image(icon);
    } else {
        auto& icons = State::get().m_icons;
        if (auto found = icons.find(icon); found != icons.end() && found->second)
            img = decode_ico(found->second->ico_bytes);
    }
    // An icon that isn't found or can't be decoded is stored too, as an empty image; draw_image
    // draws nothing for it, and it isn't looked up again.
    return m_icons[icon] = std::move(img);
}

} // namespace win16::user::x11
