// Window classes and windows as the program calls them.
#include "Automation.h"
#include "Backend.h"
#include "Window.h"

#include "win16/resource/Resources.h"

#include <algorithm>
#include <cstring>

using namespace win16::user;

namespace {

// Turns a class argument into the string key the class table uses: an integer id of 123 becomes
// "#123".
std::string class_name_of(LPCSTR name)
{
    // Null has to be caught first, since it also passes IS_INTRESOURCE and would come out as "#0".
    if (!name)
        return {};
    if (IS_INTRESOURCE(name))
        return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
    return name;
}

// Copies as much as fits and always terminates it; the result counts the characters without the
// terminator. "Hello" with cb 4 leaves "Hel" and returns 3. With no room at all, out is left
// untouched.
int copy_text(const std::string& text, LPSTR out, int cb)
{
    if (!out || cb <= 0)
        return 0;
    int n = std::min<int>(int(text.size()), cb - 1);
    std::memcpy(out, text.data(), size_t(n));
    out[n] = '\0';
    return n;
}

} // namespace

ATOM RegisterClass(const WNDCLASS* lpWndClass)
{
    if (!lpWndClass)
        return 0;
    // The atom moves on only when a registration succeeds, so the first class gets 0xC000 and a
    // refused one uses up no number.
    static ATOM next = 0xC000;
    return State::get().register_class(*lpWndClass, false) ? next++ : 0;
}

BOOL UnregisterClass(LPCSTR lpszClassName, HINSTANCE)
{
    return State::get().unregister_class(class_name_of(lpszClassName)) ? TRUE : FALSE;
}

BOOL GetClassInfo(HINSTANCE, LPCSTR lpszClassName, WNDCLASS* lpWndClass)
{
    const Class* c = State::get().find_class(class_name_of(lpszClassName));
    if (!c || !lpWndClass)
        return FALSE;
    *lpWndClass = c->wc;
    // The name points into the Class object's own string, so the caller may use it only as long as
    // the class stays registered.
    lpWndClass->lpszClassName = c->name.c_str();
    return TRUE;
}

int GetClassName(HWND hWnd, LPSTR lpszClassName, int cchClassName)
{
    Window* w = State::get().window(hWnd);
    return w ? copy_text(w->class_name, lpszClassName, cchClassName) : 0;
}

HWND CreateWindowEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle,
                    int x, int y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                    HINSTANCE hInstance, void* lpvParam)
{
    // hMenu goes on as it is: State::create takes it as either a menu or a control's id. A null
    // title becomes an empty one, because a std::string cannot be built from null.
    return State::get().create(Kind::Window, dwExStyle, class_name_of(lpszClassName),
                               lpszWindowName ? lpszWindowName : "", dwStyle, x, y, nWidth, nHeight,
                               hWndParent, hMenu, hInstance, lpvParam);
}

HWND CreateWindow(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, int x, int y,
                  int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                  void* lpvParam)
{
    return CreateWindowEx(0, lpszClassName, lpszWindowName, dwStyle, x, y, nWidth, nHeight,
                          hWndParent, hMenu, hInstance, lpvParam);
}

BOOL DestroyWindow(HWND hWnd)
{
    auto& s = State::get();
    // State::destroy returns nothing, so an unknown handle has to be found out here to report
    // FALSE.
    if (!s.window(hWnd))
        return FALSE;
    s.destroy(hWnd);
    return TRUE;
}

// The fallback for messages a window procedure leaves alone. It keeps the window's text, and turns
// system keys and commands into closing the window or entering the menu loop. Messages without a
// case return 0.
LRESULT DefWindowProc(HWND hWnd, UINT wMsg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    switch (wMsg) {
    // Creation goes on only if WM_NCCREATE is answered with a nonzero value.
    case WM_NCCREATE:
        return TRUE;
    // A program that wants to ask before closing handles WM_CLOSE itself; getting here destroys
    // the window.
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SETTEXT:
        w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        s.changed();
        return TRUE;
    case WM_GETTEXT:
        // wParam is the buffer size with the terminator, so a text longer than wParam - 1 is cut.
        return copy_text(w->text, reinterpret_cast<LPSTR>(lParam), int(wParam));
    case WM_GETTEXTLENGTH:
        return LRESULT(w->text.size());
    case WM_ERASEBKGND:
        return 1;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_SYSCOMMAND:
        // The low four bits of a system command are not part of its number: 0xF063 masks to
        // 0xF060, which is SC_CLOSE. WM_CLOSE is sent, not acted on here, so that the program's
        // own procedure can refuse it.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            s.send(hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_SYSKEYDOWN:
        // Alt+F4 in a control must close the whole window, so the command goes to the top-level
        // one. It comes back through WM_SYSCOMMAND and WM_CLOSE, and the program can step in at
        // either.
        if (wParam == VK_F4 && (lParam & kKeyAlt)) {
            s.send(s.top_level(hWnd), WM_SYSCOMMAND, SC_CLOSE, 0);
            return 0;
        }
        // F10 or Alt alone opens the menu loop with no letter chosen, hence mnemonic 0.
        if (wParam == VK_F10 || wParam == VK_MENU)
            track_menu(s.top_level(hWnd), 0);
        return 0;
    case WM_SYSCHAR:
        // The letter is lowered to agree with mnemonic_of, which gives lower case: Alt+F arrives
        // as 'F' or 'f' and looks for 'f'.
        if (lParam & kKeyAlt)
            track_menu(s.top_level(hWnd), std::tolower(int(wParam) & 0xFF));
        return 0;
    default:
        return 0;
    }
}

LRESULT CallWindowProc(WNDPROC lpPrevWndFunc, HWND hWnd, UINT wMsg, WPARAM wParam, LPARAM lParam)
{
    // Calls the procedure directly instead of through State::send, so a subclassing procedure
    // reaches the one it replaced and not itself again.
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, wMsg, wParam, lParam) : 0;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w) {
        // A window of another program of the desktop.
        return remote_show_window(hWnd, nCmdShow);
    }
    // The result is the visibility before the call, so it must be read before the style bit
    // changes.
    BOOL was = w->visible() ? TRUE : FALSE;
    bool show = nCmdShow != SW_HIDE;
    if (show)
        w->style |= WS_VISIBLE;
    else
        w->style &= ~WS_VISIBLE;
    // WM_SHOWWINDOW goes out only on a real change; showing a window that is already visible sends
    // nothing but may still activate it.
    if (bool(was) != show)
        s.send(hWnd, WM_SHOWWINDOW, show, 0);
    if (show && !w->is_child() && nCmdShow != SW_SHOWNA && nCmdShow != SW_SHOWNOACTIVATE &&
        nCmdShow != SW_SHOWMINNOACTIVE)
        s.set_active(hWnd);
    // The window is looked up again because the message handler above may have destroyed it.
    // Without an owner, the active window is left as it is.
    if (!show && s.active() == hWnd) {
        // Hiding the active window activates its owner.
        if (Window* hw = s.window(hWnd); hw && hw->owner)
            s.set_active(hw->owner);
    }
    s.changed();
    return was;
}

void UpdateWindow(HWND hWnd)
{
    // No WM_PAINT is sent from here; the change is just noted in State.
    if (State::get().window(hWnd))
        State::get().changed();
}

BOOL InvalidateRect(HWND hWnd, LPCRECT, BOOL)
{
    // The rectangle and the erase flag are ignored: any call marks the display as changed as a
    // whole. A handle of 0 counts as success.
    State::get().changed();
    return hWnd == 0 || State::get().window(hWnd) ? TRUE : FALSE;
}

HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    if (lpPaint) {
        *lpPaint = PAINTSTRUCT{};
        // Every window gets the same fixed device context value, and the paint rectangle is the
        // full client area. For an unknown window the rectangle stays empty.
        lpPaint->hdc = HDC(0x7E00);
        if (Window* w = State::get().window(hWnd))
            client_rect(*w, &lpPaint->rcPaint);
    }
    return HDC(0x7E00);
}

// Nothing to release, since BeginPaint allocates nothing.
void EndPaint(HWND, const PAINTSTRUCT*) {}

BOOL IsWindow(HWND hWnd) { return State::get().window(hWnd) ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND hWnd)
{
    auto& s = State::get();
    // Climbs from a child to its top-level window; one hidden ancestor makes the answer FALSE,
    // even if the child's own WS_VISIBLE is set. A parent that cannot be found ends the loop with
    // FALSE too.
    for (Window* w = s.window(hWnd); w; w = w->is_child() ? s.window(w->parent) : nullptr) {
        if (!w->visible())
            return FALSE;
        if (!w->is_child())
            return TRUE;
    }
    return FALSE;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    Window* w = State::get().window(hWnd);
    return w && w->enabled() ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return FALSE;
    BOOL was_disabled = w->enabled() ? FALSE : TRUE;
    if (bEnable)
        w->style &= ~WS_DISABLED;
    else
        w->style |= WS_DISABLED;
    // Equal values mean a change: a window that was disabled (TRUE) and is now enabled (TRUE), or
    // the reverse. Enabling an enabled window compares FALSE with TRUE and sends no WM_ENABLE.
    if (bool(was_disabled) == bool(bEnable)) {
        s.send(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
        // A disabled window cannot keep the focus, nor can its children.
        if (!bEnable)
            for (HWND f = s.focus(); f; f = s.window(f) && s.window(f)->is_child() ? s.window(f)->parent : 0)
                if (f == hWnd) {
                    // Reached when the walk up from the focused window meets hWnd, so focus in a
                    // grandchild is dropped as well.
                    s.set_focus(0);
                    break;
                }
    }
    s.changed();
    return was_disabled;
}

HWND SetFocus(HWND hWnd) { return State::get().set_focus(hWnd); }

HWND GetFocus(void) { return State::get().focus(); }

HWND GetActiveWindow(void) { return State::get().active(); }

HWND SetActiveWindow(HWND hWnd)
{
    auto& s = State::get();
    // Read before set_active, which replaces it.
    HWND old = s.active();
    s.set_active(hWnd);
    return old;
}

// The text functions go through messages, not straight to Window::text, so that a control or
// subclass with its own handling of text is asked first.
void SetWindowText(HWND hWnd, LPCSTR lpsz) { SendMessage(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpsz ? lpsz : "")); }

int GetWindowText(HWND hWnd, LPSTR lpsz, int cbMax)
{
    return int(SendMessage(hWnd, WM_GETTEXT, WPARAM(cbMax), reinterpret_cast<LPARAM>(lpsz)));
}

int GetWindowTextLength(HWND hWnd) { return int(SendMessage(hWnd, WM_GETTEXTLENGTH, 0, 0)); }

HWND GetParent(HWND hWnd)
{
    Window* w = State::get().window(hWnd);
    if (!w)
        return 0;
    // A top-level window has no parent here, so its owner is given instead, or 0 when it has none.
    return w->is_child() ? w->parent : w->owner;
}

HWND GetWindow(HWND hWnd, UINT fuRel)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    switch (fuRel) {
    case GW_CHILD:
        // Children are kept in creation order, so this is the first one created that is still in
        // the list.
        return w->children.empty() ? 0 : w->children.front();
    case GW_OWNER:
        return w->owner;
    case GW_HWNDFIRST:
    case GW_HWNDLAST:
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
        // A copy of the list: the parent's children for a child, the program's top-level windows
        // otherwise.
        std::vector<HWND> siblings = w->is_child() ? s.window(w->parent)->children : s.top_levels();
        auto it = std::find(siblings.begin(), siblings.end(), hWnd);
        if (fuRel == GW_HWNDFIRST)
            return siblings.front();
        if (fuRel == GW_HWNDLAST)
            return siblings.back();
        // Next and previous stop at the ends with 0 and do not wrap round.
        if (fuRel == GW_HWNDNEXT)
            return (it != siblings.end() && it + 1 != siblings.end()) ? *(it + 1) : 0;
        return (it != siblings.end() && it != siblings.begin()) ? *(it - 1) : 0;
    }
    }
    return 0;
}

HWND GetDesktopWindow(void) { return 0; }

// Sets place and size, then tells the window what really changed. The insert-after handle is not
// used, so the stacking order is not touched here.
BOOL SetWindowPos(HWND hWnd, HWND, int x, int y, int cx, int cy, UINT fuFlags)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return FALSE;
    RECT old = w->rect;
    if (fuFlags & SWP_NOMOVE) {
        x = old.left;
        y = old.top;
    }
    if (fuFlags & SWP_NOSIZE) {
        cx = old.right - old.left;
        cy = old.bottom - old.top;
    }
    // Negative sizes are held at zero: x 10 with cx -5 gives left and right both 10.
    w->rect = RECT{x, y, x + std::max(0, cx), y + std::max(0, cy)};
    // SW_SHOWNA shows the window without activating it. If both flags are set, hiding comes last
    // and wins.
    if (fuFlags & SWP_SHOWWINDOW)
        ShowWindow(hWnd, SW_SHOWNA);
    if (fuFlags & SWP_HIDEWINDOW)
        ShowWindow(hWnd, SW_HIDE);
    // ShowWindow and each send run program code that may destroy the window, so the pointer is
    // fetched anew after them. A window gone by now still counts as success.
    w = s.window(hWnd);
    if (!w)
        return TRUE;
    if (w->rect.left != old.left || w->rect.top != old.top)
        s.send(hWnd, WM_MOVE, 0, MAKELPARAM(w->rect.left, w->rect.top));
    w = s.window(hWnd);
    // WM_SIZE carries the client size, not the window size. SWP_FRAMECHANGED forces it with the
    // size unchanged, since a new frame can alter the client area.
    if (w && (w->rect.right - w->rect.left != old.right - old.left ||
              w->rect.bottom - w->rect.top != old.bottom - old.top || (fuFlags & SWP_FRAMECHANGED))) {
        RECT client;
        client_rect(*w, &client);
        s.send(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    }
    s.changed();
    return TRUE;
}

BOOL MoveWindow(HWND hWnd, int x, int y, int cx, int cy, BOOL)
{
    // SetWindowPos reads neither of these flags; with no other flag set, both position and size
    // apply.
    return SetWindowPos(hWnd, 0, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void GetClientRect(HWND hWnd, LPRECT lprc)
{
    if (!lprc)
        return;
    Window* w = State::get().window(hWnd);
    if (!w) {
        *lprc = RECT{};
        return;
    }
    client_rect(*w, lprc);
}

void GetWindowRect(HWND hWnd, LPRECT lprc)
{
    if (!lprc)
        return;
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w) {
        *lprc = RECT{};
        return;
    }
    RECT r = w->rect;
    // A child's rectangle is kept in its parent's client area; on the screen it is offset by
    // the parents' places and frames.
    for (Window* p = w->is_child() ? s.window(w->parent) : nullptr; p; p = p->is_child() ? s.window(p->parent) : nullptr) {
        RECT client;
        client_rect(*p, &client);
        // The frame is worked out from the sizes: side borders are equal, and the bottom one is
        // taken as twice a side. A parent of 320 by 160 with a client area of 304 by 128 gives
        // frame_x 8 and frame_y 160 - 128 - 16 = 16. A menu bar adds to frame_y.
        int frame_x = ((p->rect.right - p->rect.left) - client.right) / 2;
        int frame_y = (p->rect.bottom - p->rect.top) - client.bottom - frame_x * 2; // top part
        if (frame_y < 0)
            frame_y = 0;
        r.left += p->rect.left + frame_x;
        r.right += p->rect.left + frame_x;
        r.top += p->rect.top + frame_y;
        r.bottom += p->rect.top + frame_y;
        // A top-level window's rectangle is already in screen pixels, so the climb ends there.
        if (!p->is_child())
            break;
    }
    *lprc = r;
}

HWND FindWindow(LPCSTR lpszClassName, LPCSTR lpszWindowName)
{
    auto& s = State::get();
    std::string cls = class_name_of(lpszClassName);
    // The program's own windows come first; only when none matches are the desktop's other
    // programs asked. A null class or title matches anything, and both compare without regard to
    // case.
    for (HWND h : s.top_levels()) {
        Window* w = s.window(h);
        if (!lpszClassName || equal_nocase(w->class_name, cls))
            if (!lpszWindowName || equal_nocase(w->text, lpszWindowName))
                return h;
    }
    return remote_find_window(lpszClassName ? &cls : nullptr,
                              lpszWindowName ? std::optional<std::string>(lpszWindowName) : std::nullopt);
}

LONG GetWindowLong(HWND hWnd, int nOffset)
{
    Window* w = State::get().window(hWnd);
    if (!w)
        return 0;
    switch (nOffset) {
    case GWL_STYLE:
        return LONG(w->style);
    case GWL_EXSTYLE:
        return LONG(w->ex_style);
    default: {
        // Extra values are stored by offset when first set, so one never written reads as 0.
        auto it = w->longs.find(nOffset);
        return it == w->longs.end() ? 0 : it->second;
    }
    }
}

LONG SetWindowLong(HWND hWnd, int nOffset, LONG nVal)
{
    auto& s = State::get();
    Window* w = s.window(hWnd);
    if (!w)
        return 0;
    // Fetched before the write, as the caller gets the previous value back.
    LONG old = GetWindowLong(hWnd, nOffset);
    if (nOffset == GWL_STYLE)
        w->style = DWORD(nVal);
    else if (nOffset == GWL_EXSTYLE)
        w->ex_style = DWORD(nVal);
    else if (nOffset == DWL_MSGRESULT && w->kind == Kind::Dialog)
        w->msgresult = nVal;
    // The styles live in their own fields, where visible() and enabled() read them, so they are
    // kept out of the map. A dialog's message result goes both to msgresult and to the map, which
    // is where GetWindowLong finds it.
    if (nOffset != GWL_STYLE && nOffset != GWL_EXSTYLE)
        w->longs[nOffset] = nVal;
    s.changed();
    return old;
}

WORD GetWindowWord(HWND hWnd, int nOffset)
{
    Window* w = State::get().window(hWnd);
    if (!w)
        return 0;
    switch (nOffset) {
    case GWW_ID:
        return WORD(w->id);
    case GWW_HINSTANCE:
        return w->instance;
    case GWW_HWNDPARENT:
        return GetParent(hWnd);
    default:
        // Only the low 16 bits of a stored long come back: 0x12345678 reads as 0x5678.
        return WORD(GetWindowLong(hWnd, nOffset));
    }
}

WORD SetWindowWord(HWND hWnd, int nOffset, WORD nVal)
{
    Window* w = State::get().window(hWnd);
    if (!w)
        return 0;
    WORD old = GetWindowWord(hWnd, nOffset);
    if (nOffset == GWW_ID)
        w->id = nVal;
    else if (nOffset >= 0)
        w->longs[nOffset] = nVal;
    return old;
}

BOOL BringWindowToTop(HWND hWnd)
{
    auto& s = State::get();
    if (!s.window(hWnd))
        return FALSE;
    // Raising a window here means making it the active one.
    s.set_active(hWnd);
    return TRUE;
}

HICON LoadIcon(HINSTANCE hInstance, LPCSTR lpszIcon)
{
    if (!lpszIcon)
        return 0;
    // Ids from 32512 up are the system's own icons: the id itself serves as the handle, and no
    // resource is looked up or entered in m_icons.
    if (IS_INTRESOURCE(lpszIcon) && reinterpret_cast<uintptr_t>(lpszIcon) >= 32512)
        return HICON(reinterpret_cast<uintptr_t>(lpszIcon)); // a system icon
    // A null instance means the program's own module.
    const auto* module = win16::res::module_for(hInstance ? hInstance : win16::res::program_instance());
    const auto* icon = module ? module->icon(win16::res::ResourceName::from(lpszIcon)) : nullptr;
    if (!icon)
        return 0;
    auto& s = State::get();
    // Each successful load takes a fresh handle, even for an icon loaded before. The map keeps
    // only a pointer, so the image stays owned by its module.
    HICON h = s.m_next_object++;
    s.m_icons[h] = icon;
    return h;
}
