// MessageBox: a small modal dialog laid out from its text, with an icon and its buttons, whose
// loop keeps the program's pump running until a person (or automation) answers it.
#include "Automation.h"
#include "Backend.h"
#include "Window.h"

#include "win16/core/EventLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

using namespace win16::user;

namespace win16::user {

const char* button_label(int id)
{
    switch (id) {
    case IDOK:
        return "OK";
    case IDCANCEL:
        return "Cancel";
    case IDABORT:
        return "Abort";
    case IDRETRY:
        return "Retry";
    case IDIGNORE:
        return "Ignore";
    case IDYES:
        return "Yes";
    case IDNO:
        return "No";
    default:
        return "?";
    }
}

const char* icon_glyph(UINT style)
{
    switch (style & MB_ICONMASK) {
    case MB_ICONHAND:
        return "(X)";
    case MB_ICONQUESTION:
        return "(?)";
    case MB_ICONEXCLAMATION:
        return "/!\\";
    case MB_ICONASTERISK:
        return "(i)";
    default:
        return "";
    }
}

const char* icon_name(UINT style)
{
    switch (style & MB_ICONMASK) {
    case MB_ICONHAND:
        return "stop";
    case MB_ICONQUESTION:
        return "question";
    case MB_ICONEXCLAMATION:
        return "exclamation";
    case MB_ICONASTERISK:
        return "information";
    default:
        return "none";
    }
}

bool headless_boxes_wait()
{
    const char* env = std::getenv("WIN16_HEADLESS_BOXES");
    return env && std::string_view(env) == "wait";
}

void answer_unseen_box(HWND hwnd, const char* why)
{
    Window* w = State::get().window(hwnd);
    if (!w || !w->box || w->box->answer)
        return;
    const auto& box = *w->box;
    int id = box.buttons[size_t(box.default_button)];
    std::string text;
    for (char c : box.text)
        if (c != '\r')
            text += c == '\n' ? ' ' : c;
    std::string program = program_name();
    std::fprintf(stderr, "%s: message box \"%s\": %s\n%s: answered %s at once: %s\n", program.c_str(),
                 ansi_to_utf8(w->text).c_str(), ansi_to_utf8(text).c_str(), program.c_str(), button_label(id), why);
    std::fflush(stderr);
    answer_box(hwnd, id);
}

void answer_box(HWND hwnd, int id)
{
    Window* w = State::get().window(hwnd);
    if (!w || !w->box || w->box->answer)
        return;
    w->box->answer = id;
    State::get().changed();
    EventLoop::current().wake();
}

std::vector<std::string> wrap_text(const std::string& text, int width)
{
    std::vector<std::string> out;
    std::string line;
    auto flush_words = [&](const std::string& para) {
        std::string cur;
        size_t i = 0;
        while (i <= para.size()) {
            size_t sp = para.find(' ', i);
            if (sp == std::string::npos)
                sp = para.size();
            std::string word = para.substr(i, sp - i);
            while (int(word.size()) > width) {
                if (!cur.empty()) {
                    out.push_back(cur);
                    cur.clear();
                }
                out.push_back(word.substr(0, size_t(width)));
                word = word.substr(size_t(width));
            }
            if (cur.empty())
                cur = word;
            else if (int(cur.size() + 1 + word.size()) <= width)
                cur += " " + word;
            else {
                out.push_back(cur);
                cur = word;
            }
            i = sp + 1;
        }
        out.push_back(cur);
    };
    std::string para;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (c == '\n' || c == '\r') {
            flush_words(para);
            para.clear();
            continue;
        }
        if (c == '\t')
            para.append(8 - para.size() % 8, ' '); // to the next tab stop, every 8 columns
        else
            para += c;
    }
    flush_words(para);
    while (out.size() > 1 && out.back().empty())
        out.pop_back();
    return out;
}

} // namespace win16::user

namespace {

std::vector<int> buttons_of(UINT style);
WORD system_icon(UINT style);

// Tells the other programs of the desktop that a box is up (or down again); the programs that
// show it (on a terminal or a display) for this one.
std::vector<pid_t> share_box(HWND hbox, const std::string& caption, const std::string& text, UINT style)
{
    std::vector<pid_t> peers, showing;
    try {
        peers = automation_peers();
    } catch (const std::exception&) {
        return showing;
    }
    for (pid_t pid : peers) {
        // A program that cannot be reached (a stale socket) is skipped, and so is one that has
        // nothing to show boxes on.
        auto r = automation_request(pid, {"peer-box-open", std::to_string(::getpid()), std::to_string(hbox), caption,
                                          text, std::to_string(style)},
                                    500);
        if (r && r->ok && !r->lines.empty() && json_member(r->lines.front(), "shown"))
            showing.push_back(pid);
    }
    return showing;
}

void unshare_box(HWND hbox)
{
    std::vector<pid_t> peers;
    try {
        peers = automation_peers();
    } catch (const std::exception&) {
        return;
    }
    for (pid_t pid : peers)
        automation_request(pid, {"peer-box-close", std::to_string(::getpid()), std::to_string(hbox)}, 500);
}

BOOL BoxDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg != WM_COMMAND)
        return FALSE;
    Window* w = State::get().window(hDlg);
    if (!w || !w->box)
        return FALSE;
    int id = int(wParam);
    auto& buttons = w->box->buttons;
    if (!std::count(buttons.begin(), buttons.end(), id)) {
        // Escape in a box without Cancel answers its only button, as Windows does for OK.
        if (id != IDCANCEL || buttons.size() != 1)
            return TRUE;
        id = buttons.front();
    }
    if (w->box->peer_pid) {
        // A box shown for another program: the answer is that program's.
        int pid = w->box->peer_pid;
        HWND peer = w->box->peer_hwnd;
        DestroyWindow(hDlg);
        automation_request(pid, {"answer", std::to_string(peer), std::to_string(id)}, 2000);
        show_next_peer_box();
        return TRUE;
    }
    answer_box(hDlg, id);
    return TRUE;
}

std::vector<int> buttons_of(UINT style)
{
    switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        return {IDOK};
    }
}

WORD system_icon(UINT style)
{
    switch (style & MB_ICONMASK) {
    case MB_ICONHAND:
        return 32513;
    case MB_ICONQUESTION:
        return 32514;
    case MB_ICONEXCLAMATION:
        return 32515;
    case MB_ICONASTERISK:
        return 32516;
    default:
        return 0;
    }
}

} // namespace

namespace win16::user {

namespace {

// The lines of a box's text from its first shown one; when they do not all fit, the last row
// says how to reach the rest.
void show_box_lines(Window& box)
{
    auto& b = *box.box;
    int n = int(b.lines.size());
    int rows = b.scrolls() ? b.shown_lines - 1 : b.shown_lines;
    b.first_line = std::clamp(b.first_line, 0, std::max(0, n - rows));
    std::string text;
    for (int i = 0; i < rows && b.first_line + i < n; ++i)
        text += (i ? "\n" : "") + b.lines[size_t(b.first_line + i)];
    if (b.scrolls()) {
        int below = n - b.first_line - rows;
        text += below ? "\n-- " + std::to_string(below) + " more: Down, PgDn --" : std::string("\n-- end: Up, PgUp --");
    }
    SetWindowText(b.text_hwnd, text.c_str());
}

} // namespace

bool scroll_box_text(Window& box, WPARAM vk)
{
    if (!box.box || !box.box->scrolls())
        return false;
    auto& b = *box.box;
    int page = std::max(1, b.shown_lines - 2); // a page, keeping a line of the last in sight
    int first = b.first_line;
    switch (vk) {
    case VK_UP:
        --first;
        break;
    case VK_DOWN:
        ++first;
        break;
    case VK_PRIOR:
        first -= page;
        break;
    case VK_NEXT:
        first += page;
        break;
    case VK_HOME:
        first = 0;
        break;
    case VK_END:
        first = int(b.lines.size());
        break;
    default:
        return false;
    }
    b.first_line = first;
    show_box_lines(box);
    return true;
}

// Makes the box window, laid out from its text: icon, wrapped text, the row of buttons.
HWND make_box_window(HWND owner, const std::string& text, const std::string& caption, UINT fuStyle,
                     int peer_pid, HWND peer_hwnd)
{
    auto& s = State::get();
    auto box = std::make_unique<MessageBoxState>();
    box->text = text;
    box->style = fuStyle;
    box->buttons = buttons_of(fuStyle);
    box->default_button = std::min<int>(int(box->buttons.size()) - 1, int((fuStyle & MB_DEFMASK) >> 8));
    box->peer_pid = peer_pid;
    box->peer_hwnd = peer_hwnd;
    std::vector<int> buttons = box->buttons;
    int default_index = box->default_button;

    int screen_cols = 80, screen_rows = 25;
    auto screen = s.backend_screen();
    // The box is laid out on a grid of the font's characters; on a display the buttons and
    // the icon are taller than a line and push the rows below them down.
    Metrics m = metrics();
    const int cw = m.char_width, ch = m.char_height;
    if (screen) {
        screen_cols = (screen->right - screen->left) / cw;
        screen_rows = (screen->bottom - screen->top) / ch;
    }
    WORD icon = system_icon(fuStyle);
    // The icon's own width (three characters on a terminal, 32 pixels on a display) and a
    // column between it and the text.
    int icon_width = std::max(3 * cw, m.icon_width);
    int icon_cols = icon ? (icon_width + cw - 1) / cw + 1 : 0;
    int text_width = std::clamp(screen_cols - 8 - icon_cols, 20, 64);
    auto lines = wrap_text(box->text, text_width);
    int widest = 0;
    for (const auto& l : lines)
        widest = std::max(widest, int(l.size()));
    // A button is its label and two characters either side, and on a display no narrower than
    // Windows made them.
    auto button_cols = [&](int id) {
        return std::max(int(std::string(button_label(id)).size()) + 4, (m.button_min_width + cw - 1) / cw);
    };
    int buttons_width = 0;
    for (int id : buttons)
        buttons_width += button_cols(id) + 2;
    buttons_width -= 2;
    int cols = std::max({widest + icon_cols + 4, buttons_width + 4, std::min(int(caption.size()) + 10, screen_cols - 2), 20});
    // A text taller than the screen shows what fits, and scrolls; the buttons stay below it.
    int rows = int(lines.size()) + 4;
    rows = std::min(rows, std::max(5, screen_rows - 2));
    int shown = std::min(int(lines.size()), rows - 4);
    if (shown < int(lines.size())) {
        // Room for the line that says how to reach the rest.
        cols = std::max(cols, std::min(screen_cols - 2, widest + icon_cols + 6));
    }

    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    Window probe;
    probe.kind = Kind::MessageBox;
    probe.style = style;
    int text_height = shown * ch;
    int icon_extra = icon ? std::max(0, m.icon_height - text_height) : 0;
    int extra = icon_extra + std::max(0, m.button_height - ch);
    int cx = cols * cw, cy = rows * ch + extra;
    client_to_window_size(probe, &cx, &cy);
    int x = screen ? std::max(0, ((screen->right - screen->left) - cx) / 2 / cw * cw) : 0;
    int y = screen ? std::max(0, ((screen->bottom - screen->top) - cy) / 2 / ch * ch) : 0;

    HWND hbox = s.create(Kind::MessageBox, 0, "#32770", caption, style, x, y, cx, cy, owner, 0, 0,
                         nullptr, BoxDlgProc, 0, std::move(box));
    if (!hbox)
        return 0;
    Window* w = s.window(hbox);
    w->dlgproc = BoxDlgProc;
    w->modal = peer_pid == 0;
    if (icon) {
        HWND hi = s.create(Kind::Control, 0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_ICON, 1 * cw,
                           1 * ch, icon_width, std::max(ch, m.icon_height), hbox, HMENU(0xFFFF), 0, nullptr);
        s.send(hi, STM_SETICON, icon, 0);
    }
    HWND htext = s.create(Kind::Control, 0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                          (2 + icon_cols) * cw, 1 * ch + icon_extra / 2, (cols - icon_cols - 3) * cw, text_height,
                          hbox, HMENU(0xFFFF), 0, nullptr);
    if (Window* bw = s.window(hbox)) {
        bw->box->lines = lines;
        bw->box->shown_lines = shown;
        bw->box->text_hwnd = htext;
        show_box_lines(*bw);
    }
    int bx = (cols - buttons_width) / 2;
    HWND default_hwnd = 0;
    for (size_t i = 0; i < buttons.size(); ++i) {
        int width = button_cols(buttons[i]);
        DWORD bstyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (int(i) == default_index ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        HWND hb = s.create(Kind::Control, 0, "BUTTON", button_label(buttons[i]), bstyle, bx * cw,
                           (rows - 2) * ch + icon_extra, width * cw, std::max(ch, m.button_height), hbox,
                           HMENU(WORD(buttons[i])), 0, nullptr);
        if (int(i) == default_index)
            default_hwnd = hb;
        bx += width + 2;
    }
    ShowWindow(hbox, SW_SHOW);
    if (default_hwnd)
        s.set_focus(default_hwnd);
    if (Window* shown = s.window(hbox))
        s.backend().box_opened(*shown);
    return hbox;
}

} // namespace win16::user

int MessageBox(HWND hWndParent, LPCSTR lpszText, LPCSTR lpszTitle, UINT fuStyle)
{
    auto& s = State::get();
    s.note_box_shown();
    HWND owner = hWndParent ? s.top_level(hWndParent) : 0;
    HWND had_focus = s.focus();
    std::vector<int> buttons = buttons_of(fuStyle);
    std::string text = lpszText ? lpszText : "";
    std::string caption = lpszTitle ? lpszTitle : "Error";

    bool disabled_owner = false;
    if (owner && IsWindowEnabled(owner)) {
        EnableWindow(owner, FALSE);
        disabled_owner = true;
    }
    HWND hbox = make_box_window(owner, text, caption, fuStyle, 0, 0);
    if (!hbox) {
        if (disabled_owner && s.window(owner))
            EnableWindow(owner, TRUE);
        return 0;
    }
    // Nobody sees a headless program's box: a terminal program of the desktop shows it for it,
    // or, with none, it goes to standard error and takes its default button, so that a program
    // nobody watches goes on (unless automation is to answer it).
    std::vector<pid_t> showing;
    bool headless = std::string(s.backend().name()) == "headless";
    if (headless)
        showing = share_box(hbox, caption, text, fuStyle);
    bool shared = !showing.empty();
    if (s.ending())
        answer_unseen_box(hbox, "the program is ending");
    else if (headless && !shared && !headless_boxes_wait())
        answer_unseen_box(hbox, "nobody sees the boxes of a headless program");

    // The programs that show the box may end without answering it: then nobody sees it again.
    auto& loop = win16::EventLoop::current();
    uint64_t watch = 0;
    if (shared)
        watch = loop.add_timer(std::chrono::milliseconds(500), true, [&showing, hbox] {
            std::erase_if(showing, [](pid_t pid) { return program_gone(pid); });
            if (showing.empty() && !headless_boxes_wait())
                answer_unseen_box(hbox, "the programs that showed it have ended");
        });
    s.modal_loop(hbox, MSGF_MESSAGEBOX, [&] {
        Window* bw = s.window(hbox);
        return !bw || bw->box->answer.has_value();
    });
    if (watch)
        loop.remove_timer(watch);

    int result;
    if (Window* bw = s.window(hbox); bw && bw->box->answer) {
        result = *bw->box->answer;
    } else {
        result = std::count(buttons.begin(), buttons.end(), IDCANCEL) ? IDCANCEL : buttons.front();
    }
    if (shared)
        unshare_box(hbox);
    if (disabled_owner && s.window(owner))
        EnableWindow(owner, TRUE);
    if (s.window(hbox)) {
        if (owner && s.window(owner))
            s.set_active(owner);
        s.destroy(hbox);
    }
    if (had_focus && s.window(had_focus) && IsWindowEnabled(had_focus))
        s.set_focus(had_focus);
    return result;
}
