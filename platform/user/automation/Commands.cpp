// The requests a program answers on its automation socket.
#include "Dump.h"
#include "KeyStrokes.h"
#include "Wire.h"

#include "../Automation.h"
#include "../Backend.h"
#include "../Menu.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace win16::user {

using namespace automation;

namespace {

std::optional<HWND> parse_hwnd(const std::string& text) { return parse_window_handle(text); }

// The control of `top` with id `id` (searched through nested children), or with that label.
Window* find_control(Window& top, const std::string& id_or_label)
{
    // The search is breadth-first, so a control nearer the top wins over a deeper one with the
    // same id or label.
    auto& s = State::get();
    char* end = nullptr;
    // Base 0 accepts "16" and "0x10" alike. Text that parses fully as a number is compared with
    // ids only, so a control labelled "10" can't be found by that label.
    long id = std::strtol(id_or_label.c_str(), &end, 0);
    bool numeric = !id_or_label.empty() && !*end;
    std::vector<HWND> todo = top.children;
    Window* by_label = nullptr;
    while (!todo.empty()) {
        HWND h = todo.front();
        todo.erase(todo.begin());
        Window* c = s.window(h);
        if (!c)
            continue;
        if (numeric && c->id == int(id))
            return c;
        // Keeps the first match only; the label is compared without its mnemonic mark and without
        // regard to case.
        if (!numeric && !by_label && equal_nocase(strip_mnemonic(c->text), id_or_label))
            by_label = c;
        todo.insert(todo.end(), c->children.begin(), c->children.end());
    }
    return by_label;
}

std::string hex(HWND h) { return window_handle_text(h); }

// Standard base64 with padding: three bytes fill 24 bits, which are read out as four 6-bit digits.
// The single byte 0x4D gives 0x4D0000, digits 19 and 16, and so "TQ==".
std::string base64(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = unsigned(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= unsigned(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

} // namespace

// Dispatches on the verb in f[0]. Verbs that don't name a window of this program come first; the
// rest share the lookup of f[1] and then check their own fields. Most actions are posted as
// closures rather than run here: the answer is sent only after this returns, so a click that
// opened a modal dialog would otherwise hold it back. An OK for those means accepted, not
// finished.
std::string Automation::handle(const std::vector<std::string>& f)
{
    auto& s = State::get();
    if (f.empty() || f[0].empty())
        return reply_err("empty request");
    const std::string& verb = f[0];

    if (verb == "list") {
        std::string out;
        for (HWND h : s.top_levels()) {
            Window* w = s.window(h);
            if (!w || (w->box && w->box->peer_pid))
                continue; // a box shown for another program is listed by that program
            if (!out.empty())
                out += "\n";
            // top_json leaves its object open, so the brace is added here. Line breaks inside
            // titles are escaped, which keeps one window per line.
            out += top_json(*w) + "}";
        }
        return reply_ok(out);
    }
    if (verb == "find") {
        // find CLASS TITLE, "-" for either meaning any; "=" in front of a literal "-".
        auto arg = [&](size_t i) -> std::optional<std::string> {
            // A field that is left out counts as "-". "=-x" yields "-x", and "=" alone yields the
            // empty string, which matches only an empty class or title.
            if (f.size() <= i || f[i] == "-")
                return std::nullopt;
            return f[i][0] == '=' ? f[i].substr(1) : f[i];
        };
        auto cls = arg(1), title = arg(2);
        // Dialogs and message boxes are passed over; the first plain window that fits both
        // patterns is returned.
        for (HWND h : s.top_levels()) {
            Window* w = s.window(h);
            if (w && w->kind == Kind::Window && (!cls || equal_nocase(w->class_name, *cls)) &&
                (!title || equal_nocase(w->text, *title)))
                return reply_ok("{\"hwnd\":" + std::to_string(h) + "}");
        }
        return reply_err("no such window");
    }

    // These two carry the pid and window handle of another program, so they must be handled before
    // f[1] is read as a window of this one.
    if (verb == "peer-box-open" || verb == "peer-box-close") {
        if (f.size() < 3)
            return reply_err(verb + ": too few fields");
        int pid = std::atoi(f[1].c_str());
        HWND peer = HWND(std::atoi(f[2].c_str()));
        Backend* b = s.chosen_backend();
        // The plain OK has no "shown" member, which lets the asker tell it from a box that will be
        // displayed.
        if (!b || (std::string(b->name()) != "tty" && !b->shows_peer_boxes()))
            return reply_ok(); // only a program on a terminal or a display shows other programs' boxes
        if (verb == "peer-box-close") {
            post_closure(0, [pid, peer] { unmirror_peer_box(pid, peer); });
            return reply_ok();
        }
        if (f.size() < 6)
            return reply_err(verb + ": too few fields");
        std::string caption = f[3], text = f[4];
        UINT style = UINT(std::atoi(f[5].c_str()));
        // Captures copies, because the request's fields are gone by the time the closure runs.
        post_closure(0, [pid, peer, caption, text, style] { mirror_peer_box(pid, peer, caption, text, style); });
        return reply_ok("{\"shown\":true}"); // the asker learns that someone will see its box
    }

    if (f.size() < 2)
        return reply_err(verb + ": no window given");
    auto hwnd = parse_hwnd(f[1]);
    if (!hwnd)
        return reply_err("not a window handle: " + f[1]);
    Window* w = s.window(*hwnd);
    if (!w)
        return reply_err("no window " + hex(*hwnd));
    // The handle may name a control. Its top-level window is what gets pictured, receives commands
    // and keys, and tells whether a modal dialog blocks input.
    HWND top = s.top_level(*hwnd);
    Window* topw = s.window(top);

    if (verb == "dump")
        return reply_ok(w->is_child() ? control_json(*w) : dump_json(*w));

    if (verb == "screenshot") {
        // The picture travels back as base64 on one line; the client writes the file.
        std::vector<unsigned char> png;
        Backend* b = s.chosen_backend();
        // An empty error string means success, with the picture in png. The whole top-level window
        // is taken even when the request names a control.
        std::string error = b ? b->screenshot(top, &png) : "the program shows no windows yet";
        if (!error.empty())
            return reply_err(error);
        return reply_ok(base64(png));
    }

    if (verb == "show") {
        int cmd = f.size() > 2 ? std::atoi(f[2].c_str()) : SW_SHOW;
        HWND target = *hwnd;
        post_closure(target, [target, cmd] { ShowWindow(target, cmd); });
        return reply_ok();
    }

    if (verb == "command") {
        if (f.size() < 3)
            return reply_err("command: no command id given");
        char* end = nullptr;
        // Base 0 lets "100" and "0x64" name the same command. The range check keeps the id within
        // the WORD that the menu lookup takes.
        long id = std::strtol(f[2].c_str(), &end, 0);
        if (*end || id < 0 || id > 0xFFFF)
            return reply_err("not a command id: " + f[2]);
        // Only a grayed item is refused; an id that appears in no menu still goes through, as does
        // one sent to a window without a menu.
        if (topw->menu)
            if (MenuObject* m = menu_object(topw->menu))
                if (auto* item = find_menu_item(m->menu, WORD(id)); item && item->grayed)
                    return reply_err("menu item " + f[2] + " is grayed");
        if (!topw->enabled())
            return reply_err("window " + hex(top) + " is disabled (a modal dialog is open)");
        // The window may be destroyed or disabled between the reply and this closure, so both are
        // checked again. Posting sends the command through the program's own message loop.
        post_closure(top, [top, id] {
            if (IsWindow(top) && IsWindowEnabled(top))
                PostMessage(top, WM_COMMAND, WPARAM(id), 0);
        });
        return reply_ok();
    }

    if (verb == "key") {
        if (f.size() < 3)
            return reply_err("key: no keys given");
        if (!topw->enabled())
            return reply_err("window " + hex(top) + " is disabled (a modal dialog is open)");
        // Each field is a key name or text to type. "enter" is the Enter key, while "text:enter"
        // types five letters; a field that names no key, such as "hello", is typed as text too.
        std::vector<KeyStroke> strokes;
        for (size_t i = 2; i < f.size(); ++i) {
            std::string spec = f[i];
            if (spec.rfind("text:", 0) != 0)
                if (auto k = parse_key(spec)) {
                    strokes.push_back(*k);
                    continue;
                }
            if (spec.rfind("text:", 0) == 0)
                spec = spec.substr(5);
            for (unsigned char c : utf8_to_ansi(spec)) {
                KeyStroke k;
                k.ch = c;
                // Letters and digits have virtual keys equal to their uppercase ASCII codes: 'a'
                // gets ch 97 and vk 65. Other characters except the space carry only their
                // character, with vk 0.
                k.vk = std::isalnum(c) ? WORD(std::toupper(c)) : c == ' ' ? WORD(VK_SPACE) : WORD(0);
                strokes.push_back(k);
            }
        }
        // Every stroke is queued separately and looks up the focus when its turn comes, so a Tab
        // can redirect the keys after it.
        for (const auto& k : strokes)
            queue_key(top, k);
        return reply_ok();
    }

    if (verb == "set" || verb == "click" || verb == "select") {
        if (f.size() < 3)
            return reply_err(verb + ": no control given");
        // Searches below the window named in the request, not its top-level window, so a container
        // control can narrow the search.
        Window* c = find_control(*w, f[2]);
        if (!c)
            return reply_err("no control " + f[2] + " in window " + hex(*hwnd));
        if (!IsWindowEnabled(c->hwnd))
            return reply_err("control " + f[2] + " is disabled");
        if (!topw->enabled())
            return reply_err("window " + hex(top) + " is disabled (a modal dialog is open)");
        // The closures below take the handle, not the Window pointer, since the control may be
        // destroyed before they run.
        HWND ch = c->hwnd;
        if (verb == "set") {
            if (!equal_nocase(c->class_name, "EDIT"))
                return reply_err("control " + f[2] + " is not an edit field");
            if (c->style & ES_READONLY)
                return reply_err("control " + f[2] + " is read-only");
            // Without a fourth field the text is empty.
            std::string text = f.size() > 3 ? utf8_to_ansi(f[3]) : "";
            post_closure(ch, [ch, text] { type_into_edit(ch, text); });
            return reply_ok();
        }
        if (verb == "click") {
            if (!equal_nocase(c->class_name, "BUTTON"))
                return reply_err("control " + f[2] + " is not a button");
            post_closure(ch, [ch] { click_button(ch); });
            return reply_ok();
        }
        if (!equal_nocase(c->class_name, "LISTBOX"))
            return reply_err("control " + f[2] + " is not a list box");
        if (f.size() < 4)
            return reply_err("select: no index given");
        char* end = nullptr;
        long index = std::strtol(f[3].c_str(), &end, 10);
        // The index counts from zero: three items allow 0 to 2. Negative values are rejected
        // before the cast to size_t, where they would turn huge.
        if (*end || index < 0 || size_t(index) >= c->ctl.items.size())
            return reply_err("no item " + f[3] + " in list box " + f[2]);
        bool dbl = f.size() > 4 && f[4] == "double";
        post_closure(ch, [ch, index, dbl] { select_list_item(ch, int(index), dbl); });
        return reply_ok();
    }

    if (verb == "answer") {
        if (!w->box)
            return reply_err("window " + hex(*hwnd) + " is not a message box");
        if (f.size() < 3)
            return reply_err("answer: no button given");
        // A button goes by its label in any case or by its numeric id, so "ok" and "1" both name
        // IDOK.
        for (int id : w->box->buttons) {
            if (equal_nocase(button_label(id), f[2]) || f[2] == std::to_string(id)) {
                answer_box(*hwnd, id);
                return reply_ok();
            }
        }
        return reply_err("the box has no button " + f[2]);
    }

    if (verb == "close") {
        if (w->is_child())
            return reply_err("window " + hex(*hwnd) + " is a control");
        if (w->box) {
            auto& b = w->box->buttons;
            // Closing a box means Cancel where it has that button, otherwise its first one; a box
            // with only OK is answered with OK.
            answer_box(*hwnd, std::count(b.begin(), b.end(), IDCANCEL) ? IDCANCEL : b.front());
            return reply_ok();
        }
        if (!w->enabled())
            return reply_err("window " + hex(*hwnd) + " is disabled (a modal dialog is open)");
        HWND target = *hwnd;
        // Sent as the system menu's Close command, so the program gets its usual chance to ask or
        // refuse.
        post_closure(target, [target] {
            if (IsWindow(target) && IsWindowEnabled(target))
                PostMessage(target, WM_SYSCOMMAND, SC_CLOSE, 0);
        });
        return reply_ok();
    }

    // Reached only with a valid window in f[1]; an unknown verb without one is answered with "no
    // window given" instead.
    return reply_err("unknown request " + verb);
}

} // namespace win16::user
