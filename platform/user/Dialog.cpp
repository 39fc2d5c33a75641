// Dialogs: creation from templates, the modal loop of DialogBoxParam, the dialog manager's
// keyboard (IsDialogMessage) and the default dialog procedure.
#include "Backend.h"
#include "Window.h"

#include "win16/core/EventLoop.h"
#include "win16/resource/Resources.h"
#include "win16/user/Dialogs.h"

#include <algorithm>
#include <cstring>

using namespace win16::user;

namespace {

// Dialog units to pixels through the dialog font's base units: 4 across make its average
// character width, 8 down its height (on a terminal, a cell), rounded as Windows rounds them.
int mul_div(int v, int mul, int div) { return v >= 0 ? (v * mul + div / 2) / div : -((-v * mul + div / 2) / div); }
// With a char_width of 7, 3 units give (21 + 2) / 4 = 5 pixels, and -3 units give -5.
int dlu_x(int v) { return mul_div(v, metrics().char_width, 4); }
int dlu_y(int v) { return mul_div(v, metrics().char_height, 8); }

// Takes a null window, so callers can pass a lookup's result straight in. The low style bits mean
// a group box only in the BUTTON class, hence the class check first.
bool focusable(Window* c)
{
    if (!c || !c->visible() || !c->enabled() || equal_nocase(c->class_name, "STATIC"))
        return false;
    return !(equal_nocase(c->class_name, "BUTTON") && (c->style & 0x0F) == BS_GROUPBOX);
}

std::vector<HWND> dialog_controls(Window& dlg)
{
    return dlg.children;
}

// The next control with WS_TABSTOP that can take the focus, wrapping round at the ends; 0 when
// there is none. The walk ends on `from` itself, so a lone tab stop is its own successor.
HWND next_tab_stop(Window& dlg, HWND from, bool previous)
{
    auto& s = State::get();
    auto controls = dialog_controls(dlg);
    int n = int(controls.size());
    if (n == 0)
        return 0;
    int at = int(std::find(controls.begin(), controls.end(), from) - controls.begin());
    // A `from` that is not a direct child, such as 0, starts just outside the list: with four
    // controls, forward begins at (3 + 1) % 4 = 0 and backward at (0 - 1 + 8) % 4 = 3.
    if (at >= n)
        at = previous ? 0 : n - 1;
    for (int k = 1; k <= n; ++k) {
        int i = previous ? (at - k + 2 * n) % n : (at + k) % n;
        Window* c = s.window(controls[size_t(i)]);
        if (c && (c->style & WS_TABSTOP) && focusable(c))
            return c->hwnd;
    }
    return 0;
}

// The walk behind the arrow keys. It does not ask for WS_TABSTOP, and it leaves `from` out, so it
// returns 0 when no other control can take the focus or `from` is not a direct child.
HWND next_in_group(Window& dlg, HWND from, bool previous)
{
    auto& s = State::get();
    auto controls = dialog_controls(dlg);
    int n = int(controls.size());
    int at = int(std::find(controls.begin(), controls.end(), from) - controls.begin());
    if (at >= n)
        return 0;
    for (int k = 1; k < n; ++k) {
        int i = previous ? (at - k + n) % n : (at + k) % n;
        Window* c = s.window(controls[size_t(i)]);
        if (focusable(c))
            return c->hwnd;
    }
    return 0;
}

bool is_push_button(const Window* c)
{
    return c && equal_nocase(c->class_name, "BUTTON") &&
           ((c->style & 0x0F) == BS_PUSHBUTTON || (c->style & 0x0F) == BS_DEFPUSHBUTTON);
}

// The id of the dialog's own default button: the one its template (or DM_SETDEFID) made so,
// whichever button shows as default for the moment; 0 for none.
int own_default_id(Window& dlg)
{
    // Worked out once and kept, because show_default() rewrites the very styles this search reads.
    // A stored 0 means "none" and is not searched for again.
    if (!dlg.def_id) {
        auto& s = State::get();
        dlg.def_id = 0;
        for (HWND h : dlg.children)
            if (Window* c = s.window(h); is_push_button(c) && (c->style & 0x0F) == BS_DEFPUSHBUTTON) {
                dlg.def_id = c->id;
                break;
            }
    }
    return *dlg.def_id;
}

// Gives `lit` (or, when it is 0, the button with the dialog's own default id) the default
// button's style, and every other push button the plain one.
void show_default(Window& dlg, HWND lit)
{
    auto& s = State::get();
    // Must come before the loop changes any style, since the first call finds the id from the
    // styles.
    int id = own_default_id(dlg);
    bool changed = false;
    for (HWND h : dlg.children) {
        Window* c = s.window(h);
        if (!is_push_button(c))
            continue;
        // If the dialog's own default is button 1 and the focus goes to button 2, only 2 is lit;
        // when the focus moves on to an edit control, `lit` is 0 and 1 is lit again. An id of 0
        // lights nothing.
        bool def = lit ? h == lit : c->id == id && id != 0;
        DWORD style = (c->style & ~0x0Fu) | (def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        changed |= style != c->style;
        c->style = style;
    }
    if (changed)
        s.changed();
}

// Goes by the id and not by the style, so a button lit only because it has the focus is not taken
// for the dialog's own default.
Window* default_button(Window& dlg)
{
    auto& s = State::get();
    int id = own_default_id(dlg);
    for (HWND h : dlg.children)
        if (Window* c = s.window(h); is_push_button(c) && id && c->id == id)
            return c;
    return nullptr;
}

// Moves the focus as the dialog keyboard does: an edit control gets its whole text selected, so
// that typing replaces it. The window is looked up after set_focus(), which may run program code.
void focus_control(HWND hwnd)
{
    auto& s = State::get();
    s.set_focus(hwnd);
    if (Window* c = s.window(hwnd); c && equal_nocase(c->class_name, "EDIT"))
        s.send(hwnd, EM_SETSEL, 0, MAKELPARAM(0, 0xFFFF));
}

// Sends the dialog the command a click on control `id` would send. The control need not exist:
// Escape still sends IDCANCEL to a dialog without a Cancel button, with 0 as the handle. A
// disabled control only beeps.
void press(Window& dlg, int id)
{
    auto& s = State::get();
    HWND button = 0;
    for (HWND h : dlg.children)
        if (Window* c = s.window(h); c && c->id == id)
            button = h;
    if (button && !IsWindowEnabled(button)) {
        MessageBeep(0);
        return;
    }
    s.send(dlg.hwnd, WM_COMMAND, WPARAM(id), MAKELPARAM(button, BN_CLICKED));
}

// A control's '&' letter: a label gives the focus to the control after it, a button is pressed.
bool mnemonic(Window& dlg, int ch)
{
    auto& s = State::get();
    ch = std::tolower(ch);
    auto controls = dialog_controls(dlg);
    for (size_t i = 0; i < controls.size(); ++i) {
        Window* c = s.window(controls[i]);
        if (!c || !c->visible() || mnemonic_of(c->text) != ch)
            continue;
        if (equal_nocase(c->class_name, "STATIC")) {
            // In such a label '&' is plain text and marks no letter.
            if (c->style & SS_NOPREFIX)
                continue;
            for (size_t j = i + 1; j < controls.size(); ++j)
                if (Window* next = s.window(controls[j]); focusable(next)) {
                    focus_control(next->hwnd);
                    return true;
                }
            // The letter is used up even when nothing after the label can take the focus.
            return true;
        }
        // A disabled control keeps its letter: a later control with the same one is not tried.
        if (!c->enabled())
            return true;
        if (equal_nocase(c->class_name, "BUTTON")) {
            // click_button() rather than press(), so that check boxes and radio buttons change
            // state as well.
            click_button(c->hwnd);
            return true;
        }
        focus_control(c->hwnd);
        return true;
    }
    return false;
}

// An instance of 0 stands for the program itself. Returns null without a name, module or matching
// template, which the callers turn into their own failure value.
win16::res::DialogTemplate const* find_template(HINSTANCE instance, LPCSTR name)
{
    if (!name)
        return nullptr;
    const auto* module = win16::res::module_for(instance ? instance : win16::res::program_instance());
    if (!module)
        return nullptr;
    return module->dialog(win16::res::ResourceName::from(name));
}

// Builds the dialog hidden, then its controls, then sends WM_INITDIALOG, and only then shows it
// and sets the focus. The program's code runs in between and may destroy the dialog, so it is
// looked up after such steps; 0 is returned once it is gone.
HWND make_dialog(HINSTANCE instance, const win16::res::DialogTemplate& t, HWND owner, DLGPROC proc,
                 LPARAM param, bool modal)
{
    auto& s = State::get();
    DWORD style = t.style;
    if (!(style & WS_CHILD))
        style |= WS_POPUP;
    // A modal dialog is shown even if its template lacks WS_VISIBLE. The bit is taken out so that
    // the window does not appear before its controls are made and initialised.
    bool show = modal || (style & WS_VISIBLE);
    style &= ~WS_VISIBLE;
    auto screen = s.backend_screen(); // chooses the backend, whose font decides the units
    // The template gives the client area; the frame goes round it.
    Window probe;
    probe.kind = Kind::Dialog;
    probe.style = style;
    int cx = dlu_x(t.cx), cy = dlu_y(t.cy);
    client_to_window_size(probe, &cx, &cy);
    int x = dlu_x(t.x), y = dlu_y(t.y);
    if (Window* o = s.window(owner); o && !(style & DS_ABSALIGN)) {
        // The template's position counts from the owner's corner unless DS_ABSALIGN makes it a
        // screen position.
        x += o->rect.left;
        y += o->rect.top;
    }
    if (screen) {
        // Keep the dialog on the screen: centred on it when it would not fit where it asks to be.
        int sw = screen->right - screen->left, sh = screen->bottom - screen->top;
        // Passing either edge centres it both ways: on a screen 640 wide, a dialog 300 wide at x =
        // 400 would end at 700, so it moves to (640 - 300) / 2 = 170. The max() keeps the top left
        // corner visible when the dialog is larger than the screen.
        if (x + cx > sw || y + cy > sh) {
            x = std::max(0, (sw - cx) / 2);
            y = std::max(0, (sh - cy) / 2);
        }
    }
    HWND hdlg = s.create(Kind::Dialog, 0, "#32770", t.caption, style, x, y, cx, cy, owner, 0,
                         instance, nullptr, proc, param);
    if (!hdlg)
        return 0;
    Window* dlg = s.window(hdlg);
    dlg->dlgproc = proc;
    dlg->modal = modal;
    for (const auto& ctl : t.controls) {
        std::string cls = ctl.class_name;
        DWORD cstyle = ctl.style | WS_CHILD;
        std::string text = ctl.text;
        HICON icon = 0;
        if (equal_nocase(cls, "STATIC") && (cstyle & 0x0F) == SS_ICON) {
            icon = LoadIcon(instance, text.c_str());
            if (!text.empty() && text[0] != '#' && !icon)
                icon = LoadIcon(instance, text.c_str());
            // Here the text names the icon, so it must not be shown as a caption.
            text.clear();
        }
        if (!s.find_class(cls))
            cls = "STATIC"; // a class we do not have shows as a label rather than failing the dialog
        HWND hc = s.create(Kind::Control, ctl.ex_style, cls, text, cstyle, dlu_x(ctl.x), dlu_y(ctl.y),
                           dlu_x(ctl.cx), dlu_y(ctl.cy), hdlg, HMENU(WORD(ctl.id)), instance, nullptr);
        if (hc && icon)
            s.send(hc, STM_SETICON, icon, 0);
        if (!s.window(hdlg))
            return 0;
    }
    HWND first = next_tab_stop(*s.window(hdlg), 0, false);
    // The dialog procedure returns FALSE when it has set the focus itself; its choice is then left
    // alone.
    BOOL set_focus = TRUE;
    if (proc)
        set_focus = proc(hdlg, WM_INITDIALOG, first, param);
    if (!s.window(hdlg))
        return 0;
    if (show)
        ShowWindow(hdlg, SW_SHOW);
    if (set_focus && s.window(hdlg)) {
        // Searched for again, as the procedure may have disabled or hidden the control found
        // before.
        HWND target = next_tab_stop(*s.window(hdlg), 0, false);
        if (target)
            focus_control(target);
    }
    return s.window(hdlg) ? hdlg : 0;
}

// Runs a dialog to its end and returns the value given to EndDialog(), -1 when the dialog could
// not be made, or IDCANCEL when its window was destroyed without EndDialog().
int run_modal(HINSTANCE instance, const win16::res::DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param)
{
    auto& s = State::get();
    HWND top_owner = owner ? s.top_level(owner) : 0;
    HWND had_focus = s.focus();
    bool disabled_owner = false;
    // Only an owner that was enabled is disabled here and enabled again later. One that an outer
    // modal dialog had already disabled stays so.
    if (top_owner && IsWindowEnabled(top_owner)) {
        EnableWindow(top_owner, FALSE);
        disabled_owner = true;
    }
    HWND hdlg = make_dialog(instance, t, top_owner, proc, param, true);
    int result = -1;
    if (hdlg) {
        s.modal_loop(hdlg, MSGF_DIALOGBOX, [&] {
            Window* w = s.window(hdlg);
            return !w || w->ended;
        });
        if (Window* w = s.window(hdlg))
            result = w->result;
        else
            result = IDCANCEL;
    }
    // The owner has to be enabled before the dialog is destroyed, so that activation has a window
    // to go back to.
    if (disabled_owner && s.window(top_owner))
        EnableWindow(top_owner, TRUE);
    if (s.window(hdlg)) {
        // The result lives in the window, so it must be read before destroy().
        if (Window* w = s.window(hdlg))
            result = w->ended ? w->result : result;
        if (top_owner && s.window(top_owner))
            s.set_active(top_owner);
        s.destroy(hdlg);
    }
    // The old focus comes back only if nothing else has taken it in the meantime.
    if (had_focus && s.window(had_focus) && IsWindowEnabled(had_focus) && !s.focus())
        s.set_focus(had_focus);
    return result;
}

} // namespace

namespace win16::user {

// The modeless form: it returns as soon as the dialog stands, and the program's own message loop
// has to pass messages to IsDialogMessage() for the dialog keys to work.
HWND create_dialog_indirect(HINSTANCE instance, const win16::res::DialogTemplate& tmpl, HWND owner,
                            DLGPROC proc, LPARAM param)
{
    return make_dialog(instance, tmpl, owner ? State::get().top_level(owner) : 0, proc, param, false);
}

int dialog_box_indirect(HINSTANCE instance, const win16::res::DialogTemplate& tmpl, HWND owner,
                        DLGPROC proc, LPARAM param)
{
    return run_modal(instance, tmpl, owner, proc, param);
}

// Asking for the name chooses the backend if that has not happened yet, so an early call settles
// the choice before a window is made.
const char* backend_name() { return State::get().backend().name(); }

// Called with the window that has the focus: a push button shows as default while it has it, and
// otherwise the dialog's own default does. Windows that are not direct children of a dialog or
// message box are ignored.
void follow_default_button(HWND focus)
{
    auto& s = State::get();
    Window* f = s.window(focus);
    if (!f || !f->is_child())
        return;
    Window* dlg = s.window(f->parent);
    if (!dlg || (dlg->kind != Kind::Dialog && dlg->kind != Kind::MessageBox))
        return;
    show_default(*dlg, is_push_button(f) ? focus : 0);
}

// Offers a message to the program's dialog procedure first and goes on to DefDlgProc() when that
// returns FALSE. The window's creation and final destruction messages skip the program's
// procedure.
LRESULT DialogProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    if (w->dlgproc && msg != WM_NCCREATE && msg != WM_NCDESTROY) {
        // Cleared so that a result left by an earlier message is not returned for this one.
        w->msgresult = 0;
        BOOL handled = w->dlgproc(hWnd, msg, wParam, lParam);
        w = s.window(hWnd);
        if (!w)
            return handled;
        // For these two messages the procedure's return value is itself the answer. For others it
        // only says "handled", and the answer is msgresult when that is not 0.
        if (handled)
            return (msg == WM_INITDIALOG || msg == WM_CTLCOLOR) ? handled : (w->msgresult ? w->msgresult : handled);
    }
    return DefDlgProc(hWnd, msg, wParam, lParam);
}

} // namespace win16::user

LRESULT DefDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    Window* w = s.window(hDlg);
    if (!w)
        return 0;
    switch (msg) {
    case WM_CLOSE: {
        // Close means Cancel, which the dialog procedure may ignore.
        for (HWND h : w->children)
            if (Window* c = s.window(h); c && c->id == IDCANCEL && !c->enabled()) {
                MessageBeep(0);
                return 0;
            }
        press(*w, IDCANCEL);
        return 0;
    }
    case WM_SETFOCUS: {
        // The dialog passes the focus on to the control that had it last, or to the first tab stop
        // if that one is gone or disabled.
        HWND target = (w->last_focus && s.window(w->last_focus) && IsWindowEnabled(w->last_focus))
                          ? w->last_focus
                          : next_tab_stop(*w, 0, false);
        if (target)
            s.set_focus(target);
        return 0;
    }
    case DM_GETDEFID:
        // The id is in the low word and DC_HASDEFID in the high one, by which IsDialogMessage()
        // tells an answer from none.
        if (Window* b = default_button(*w))
            return MAKELONG(b->id, DC_HASDEFID);
        return 0;
    case DM_SETDEFID: {
        own_default_id(*w);
        w->def_id = int(wParam);
        Window* f = s.window(s.focus());
        // A push button with the focus stays lit; the new default shows once the focus leaves it.
        show_default(*w, is_push_button(f) && f->parent == hDlg ? f->hwnd : 0);
        s.changed();
        return TRUE;
    }
    case WM_NEXTDLGCTL: {
        // With a nonzero low word in lParam, wParam is the control to go to; otherwise it is a
        // direction, nonzero meaning backwards.
        HWND target = LOWORD(lParam) ? HWND(wParam) : next_tab_stop(*w, s.focus(), wParam != 0);
        if (target)
            focus_control(target);
        return 0;
    }
    case WM_GETDLGCODE:
        return 0;
    default:
        return DefWindowProc(hDlg, msg, wParam, lParam);
    }
}

// Returns -1 when the template is not found, the same value as for a dialog that could not be
// made.
int DialogBoxParam(HINSTANCE hInstance, LPCSTR lpszDlgTemp, HWND hWndOwner, DLGPROC dlgprc, LPARAM lParamInit)
{
    const auto* t = find_template(hInstance, lpszDlgTemp);
    if (!t)
        return -1;
    return run_modal(hInstance, *t, hWndOwner, dlgprc, lParamInit);
}

int DialogBox(HINSTANCE hInstance, LPCSTR lpszDlgTemp, HWND hWndOwner, DLGPROC dlgprc)
{
    return DialogBoxParam(hInstance, lpszDlgTemp, hWndOwner, dlgprc, 0);
}

HWND CreateDialogParam(HINSTANCE hInstance, LPCSTR lpszDlgTemp, HWND hWndOwner, DLGPROC dlgprc, LPARAM lParamInit)
{
    const auto* t = find_template(hInstance, lpszDlgTemp);
    if (!t)
        return 0;
    return create_dialog_indirect(hInstance, *t, hWndOwner, dlgprc, lParamInit);
}

HWND CreateDialog(HINSTANCE hInstance, LPCSTR lpszDlgTemp, HWND hWndOwner, DLGPROC dlgprc)
{
    return CreateDialogParam(hInstance, lpszDlgTemp, hWndOwner, dlgprc, 0);
}

// Only marks the dialog as ended, so its procedure can go on using the window after the call.
// run_modal() destroys a modal one when its loop sees the mark; a modeless one is hidden and stays
// the program's to destroy.
void EndDialog(HWND hDlg, int nResult)
{
    auto& s = State::get();
    Window* w = s.window(hDlg);
    if (!w)
        return;
    w->result = nResult;
    w->ended = true;
    if (!w->modal)
        ShowWindow(hDlg, SW_HIDE);
    // The modal loop may be asleep waiting for events; waking it makes it check the mark now.
    win16::EventLoop::current().wake();
}

// TRUE means the message belonged to this dialog and is dealt with, dispatching included, so the
// caller must not dispatch it again. FALSE leaves it to the caller.
BOOL IsDialogMessage(HWND hDlg, LPMSG lpMsg)
{
    auto& s = State::get();
    Window* dlg = s.window(hDlg);
    if (!dlg || !lpMsg)
        return FALSE;
    if (lpMsg->hwnd != hDlg && s.top_level(lpMsg->hwnd) != hDlg)
        return FALSE;
    UINT msg = lpMsg->message;
    HWND target = lpMsg->hwnd;
    if (msg == WM_KEYDOWN || msg == WM_CHAR || msg == WM_SYSCHAR) {
        // The control says which keys it wants for itself. Its answer decides below whether a key
        // moves the focus or reaches the control.
        LRESULT code = s.send(target, WM_GETDLGCODE, 0, reinterpret_cast<LPARAM>(lpMsg));
        if (!s.window(hDlg))
            return TRUE;
        bool all = code & DLGC_WANTALLKEYS;
        if (msg == WM_KEYDOWN && dlg->box && scroll_box_text(*dlg, lpMsg->wParam))
            return TRUE;
        if (msg == WM_KEYDOWN) {
            switch (lpMsg->wParam) {
            case VK_TAB:
                // Leaving the switch leads to the dispatch at the end, so the control gets the
                // key.
                if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS))
                    break;
                if (HWND next = next_tab_stop(*dlg, s.focus(), lpMsg->lParam & kKeyShift))
                    focus_control(next);
                return TRUE;
            case VK_LEFT:
            case VK_UP:
            case VK_RIGHT:
            case VK_DOWN:
                if (code & DLGC_WANTARROWS)
                    break;
                if (HWND next = next_in_group(*dlg, s.focus(), lpMsg->wParam == VK_LEFT || lpMsg->wParam == VK_UP))
                    focus_control(next);
                return TRUE;
            case VK_RETURN: {
                if (all)
                    break;
                Window* f = s.window(s.focus());
                if (f && s.top_level(f->hwnd) == hDlg && equal_nocase(f->class_name, "BUTTON") &&
                    ((f->style & 0x0F) == BS_PUSHBUTTON || (f->style & 0x0F) == BS_DEFPUSHBUTTON)) {
                    press(*dlg, f->id);
                    return TRUE;
                }
                // Asked by message, so that the dialog procedure can give its own answer. If the
                // reply has no DC_HASDEFID, Return counts as IDOK.
                LRESULT def = s.send(hDlg, DM_GETDEFID, 0, 0);
                press(*dlg, HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK);
                return TRUE;
            }
            case VK_ESCAPE:
                if (all)
                    break;
                press(*dlg, IDCANCEL);
                return TRUE;
            default:
                break;
            }
        } else if (msg == WM_CHAR) {
            int ch = int(lpMsg->wParam) & 0xFF;
            if ((ch == '\t' && !(code & (DLGC_WANTTAB | DLGC_WANTALLKEYS))) ||
                ((ch == '\r' || ch == 27) && !all))
                return TRUE; // the key itself was handled when it went down
            // A letter works without Alt only while the focus is on a control that does not take
            // characters, so typing in an edit control is not mistaken for a shortcut.
            if (!(code & DLGC_WANTCHARS) && ch > ' ' && mnemonic(*dlg, ch))
                return TRUE;
        } else if (msg == WM_SYSCHAR) {
            if (mnemonic(*dlg, int(lpMsg->wParam) & 0xFF))
                return TRUE;
            return TRUE; // a dialog has no menu bar to open
        }
    }
    TranslateMessage(lpMsg);
    DispatchMessage(lpMsg);
    return TRUE;
}

HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    Window* w = State::get().window(hDlg);
    return w ? next_tab_stop(*w, hCtl, bPrevious) : 0;
}

// Width in the low word, height in the high one; programs divide by 4 and 8 to convert units, as
// dlu_x() and dlu_y() do.
LONG GetDialogBaseUnits(void)
{
    Metrics m = metrics();
    return MAKELONG(m.char_width, m.char_height);
}

// Converts in place, with the same metrics for every dialog. Each edge is rounded by itself: at a
// char_width of 7, edges 1 and 3 become 2 and 5, 3 pixels apart, while a width of 2 units alone
// gives 4.
void MapDialogRect(HWND, LPRECT lprc)
{
    if (!lprc)
        return;
    lprc->left = dlu_x(lprc->left);
    lprc->right = dlu_x(lprc->right);
    lprc->top = dlu_y(lprc->top);
    lprc->bottom = dlu_y(lprc->bottom);
}
