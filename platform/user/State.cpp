/*
 * Holds the program's window system in one State object: classes, the window table, focus and
 * activation, the message queue and the way out of the program. A new window enters the table
 * first and then gets its creation messages. Posted messages and typed keys wait in m_queue until
 * take picks them, and send runs the window procedure. A send can run program code that destroys
 * windows, so the code looks handles up again with window() afterwards. A destroyed window leaves
 * the table at once, but its memory waits in m_graveyard until take runs with no send in progress.
 */
#include "Window.h"

#include "Automation.h"
#include "Backend.h"
#include "Handles.h"
#include "Menu.h"

#include "win16/core/EventLoop.h"
#include "win16/core/TerminationSignals.h"
#include "win16/resource/Program.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace win16::user {

bool equal_nocase(const std::string& a, const std::string& b)
{
    // The sizes are compared first because strncasecmp stops after a.size() characters: without
    // that, "EDIT" would match "EDITOR".
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A single & is dropped and a doubled one becomes one &, so "Save && E&xit" gives "Save & Exit".
// An & at the very end is dropped too.
std::string strip_mnemonic(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// Gives the character after the first single &, with A to Z lowered, or 0 if there is none. In
// "A&&B&C" the pair is skipped whole and the answer is 'c'. The loop stops one short of the end,
// so a trailing & marks nothing and text[i + 1] stays in range.
int mnemonic_of(const std::string& text)
{
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i + 1]);
        return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    }
    return 0;
}

// The constructor runs while this static is being initialized, so nothing it calls directly may
// come back to get(). The handlers it installs may, since they run later.
State& State::get()
{
    static State* state = new State; // lives to the end of the program, as USER does
    return *state;
}

State::State()
{
    register_builtin_classes();
    start_automation();
    set_termination_handler([](int) { State::get().on_termination_request(); });
    // The desktop forgets this program when it leaves: its socket and its window handles.
    std::atexit([] {
        // The State object is not deleted, so its members' destructors do not run at exit; what
        // the desktop must get back is given up here by hand. m_automation is null if its start
        // failed.
        State& s = State::get();
        if (s.m_automation)
            s.m_automation->close_at_exit();
        s.m_handles.reset();
    });
}

State::~State() = default;

// These go in before the program can register anything. As register_class refuses a name already
// taken in any case, a program's own "Edit" is turned down, and the builtin flag keeps
// unregister_class from removing them.
void State::register_builtin_classes()
{
    struct Builtin {
        const char* name;
        WNDPROC proc;
    } const builtins[] = {
        {"BUTTON", ButtonProc}, {"STATIC", StaticProc}, {"EDIT", EditProc},
        {"LISTBOX", ListBoxProc}, {"#32770", DialogProc},
    };
    for (const auto& b : builtins) {
        WNDCLASS wc{};
        wc.lpfnWndProc = b.proc;
        wc.lpszClassName = b.name;
        register_class(wc, true);
    }
}

void State::start_automation()
{
    if (m_automation)
        return;
    // The order matters on failure: if only Automation throws, m_handles stays and handles still
    // come from the shared space. If HandleSpace throws, both stay null and allocate_handle counts
    // locally. Either way the program runs on.
    try {
        m_handles = std::make_unique<HandleSpace>(runtime_file("user-handles"));
        m_automation = std::make_unique<Automation>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "win16: no automation socket: %s\n", e.what());
        m_automation.reset();
    }
}

HWND State::allocate_handle()
{
    if (m_handles)
        if (HWND h = m_handles->allocate())
            return h;
    // Without a desktop the handles only need to be unique in this program.
    for (int n = 0; n < 0xFFFF; ++n) {
        // When the counter comes round to 0 it starts again at 0x0101, since 0 means no window.
        // Numbers still in m_windows are passed over, and the bounded loop gives up with 0 instead
        // of spinning.
        HWND h = m_next_local_handle++;
        if (m_next_local_handle == 0)
            m_next_local_handle = 0x0101;
        if (h != 0 && !m_windows.count(h))
            return h;
    }
    return 0;
}

// Null for an unknown handle and also for a window that destroy has marked but not yet taken out
// of the table. The pointer should not be trusted across a send; look the handle up again.
Window* State::window(HWND hwnd)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end() || it->second->destroyed)
        return nullptr;
    return it->second.get();
}

const Class* State::find_class(const std::string& name) const
{
    for (const auto& c : m_classes)
        if (equal_nocase(c->name, name))
            return c.get();
    return nullptr;
}

Class* State::register_class(const WNDCLASS& wc, bool builtin)
{
    if (!wc.lpszClassName || !wc.lpfnWndProc)
        return nullptr;
    // An integer name becomes "#" and its decimal number, so 32770 turns into "#32770" and meets
    // the built-in dialog class under the same name.
    std::string name = IS_INTRESOURCE(wc.lpszClassName)
        ? "#" + std::to_string(reinterpret_cast<uintptr_t>(wc.lpszClassName))
        : std::string(wc.lpszClassName);
    if (find_class(name))
        return nullptr;
    auto c = std::make_unique<Class>();
    c->name = name;
    c->wc = wc;
    c->builtin = builtin;
    if (wc.lpszMenuName) {
        if (IS_INTRESOURCE(wc.lpszMenuName))
            c->menu_id = WORD(reinterpret_cast<uintptr_t>(wc.lpszMenuName));
        else
            c->menu_name = wc.lpszMenuName;
    }
    c->wc.lpszClassName = nullptr; // the caller's text may go; ours is c->name
    c->wc.lpszMenuName = nullptr;
    // The list holds pointers, so a Class stays where it is when the list grows. Windows keep its
    // address in cls and rely on that.
    m_classes.push_back(std::move(c));
    return m_classes.back().get();
}

bool State::unregister_class(const std::string& name)
{
    for (auto it = m_classes.begin(); it != m_classes.end(); ++it) {
        if (!(*it)->builtin && equal_nocase((*it)->name, name)) {
            // A class in use cannot go, because its windows point at it through cls.
            for (const auto& [h, w] : m_windows)
                if (!w->destroyed && w->cls == it->get())
                    return false;
            m_classes.erase(it);
            return true;
        }
    }
    return false;
}

void State::note_window_made(bool top_level_window)
{
    // The backend starts with the first top-level window, so a program that makes none does not
    // start it from here. m_made_window keeps this to one try, shared with backend_screen.
    if (top_level_window && !m_made_window && !m_backend) {
        m_made_window = true;
        backend();
    }
}

void State::note_box_shown() { backend(); }

void State::changed()
{
    if (m_backend)
        m_backend->changed();
}

// Climbs from child to parent and stops at a window that is not a child, or at the last one whose
// parent still exists. An unknown handle gives 0.
HWND State::top_level(HWND hwnd)
{
    Window* w = window(hwnd);
    while (w && w->is_child() && w->parent) {
        Window* p = window(w->parent);
        if (!p)
            break;
        w = p;
    }
    return w ? w->hwnd : 0;
}

// The result is a copy, so destroy can take windows out of m_windows while walking it. A handle in
// it may have died by the time it is reached, so callers check it with window().
std::vector<HWND> State::top_levels() const
{
    std::vector<HWND> out;
    for (const auto& [h, w] : m_windows)
        if (!w->destroyed && !w->is_child())
            out.push_back(h);
    return out;
}

namespace {

RECT frame_of(const Window& w)
{
    // Frame thickness in pixels: a border around the window (the caption in the top border on a
    // terminal, the window manager's on a display), the menu bar below it.
    Metrics m = metrics();
    RECT f{0, 0, 0, 0};
    if (w.is_child()) {
        if (w.style & WS_BORDER)
            f = {m.border_x, m.border_y, m.border_x, m.border_y};
        return f;
    }
    // Boxes and dialogs get a frame whatever their style says; a plain window needs one of these
    // style bits.
    if (w.style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME | WS_CAPTION) || w.kind != Kind::Window)
        f = {m.frame_x, m.frame_y, m.frame_x, m.frame_y};
    if (w.menu && w.kind == Kind::Window)
        f.top += m.menu_height;
    return f;
}

} // namespace

// The client area is the window less its frame, with its origin at 0,0. With side borders of 8, a
// window 100 wide has 84 left; one 10 wide would come to -6 and is held at 0.
void client_rect(const Window& w, RECT* out)
{
    RECT f = frame_of(w);
    int width = w.rect.right - w.rect.left - f.left - f.right;
    int height = w.rect.bottom - w.rect.top - f.top - f.bottom;
    *out = RECT{0, 0, std::max(0, width), std::max(0, height)};
}

// The offset is from the window's own top left corner, not from the screen's.
POINT client_origin(const Window& w)
{
    RECT f = frame_of(w);
    return POINT{f.left, f.top};
}

// Adds back what client_rect takes off, changing both sizes in place; neither pointer may be null.
void client_to_window_size(const Window& w, int* cx, int* cy)
{
    RECT f = frame_of(w);
    *cx += f.left + f.right;
    *cy += f.top + f.bottom;
}

// Returns 0 if the class is unknown, a child's parent does not exist, no handle is free, or the
// window procedure refuses. A refusal after the window is in the table goes through destroy, so
// the window also gets its destruction messages.
HWND State::create(Kind kind, DWORD ex_style, const std::string& class_name, const std::string& title,
                   DWORD style, int x, int y, int cx, int cy, HWND parent, HMENU menu_or_id,
                   HINSTANCE instance, void* param, DLGPROC dlgproc, LPARAM dlgparam,
                   std::unique_ptr<MessageBoxState> box)
{
    const Class* cls = find_class(class_name);
    if (!cls)
        return 0;
    if ((style & WS_CHILD) && !window(parent))
        return 0;
    HWND hwnd = allocate_handle();
    if (!hwnd)
        return 0;

    auto owned = std::make_unique<Window>();
    Window& w = *owned;
    w.hwnd = hwnd;
    w.kind = kind;
    w.class_name = cls->name;
    w.cls = cls;
    w.proc = cls->wc.lpfnWndProc;
    w.style = style;
    w.ex_style = ex_style;
    w.text = title;
    w.instance = instance;
    w.dlgproc = dlgproc;
    w.box = std::move(box);
    // menu_or_id has two meanings: the control's id for a child, the menu for the rest. A window
    // that is not a child has an owner instead of a parent, raised to the top-level window if a
    // child was passed.
    if (style & WS_CHILD) {
        w.parent = parent;
        w.id = menu_or_id;
    } else {
        w.owner = parent ? top_level(parent) : 0;
        w.menu = menu_or_id;
        if (!w.menu && kind == Kind::Window) {
            if (cls->menu_id)
                w.menu = LoadMenu(cls->wc.hInstance ? cls->wc.hInstance : instance, MAKEINTRESOURCE(cls->menu_id));
            else if (!cls->menu_name.empty())
                w.menu = LoadMenu(cls->wc.hInstance ? cls->wc.hInstance : instance, cls->menu_name.c_str());
        }
    }

    // A default x also replaces y for a top-level window, whatever the caller gave; a child gets x
    // 0 and keeps its y. A default cx replaces cy in both cases.
    if (x == CW_USEDEFAULT || x == 0x8000) {
        x = (style & WS_CHILD) ? 0 : 2 * kCellWidth;
        if (!(style & WS_CHILD))
            y = kCellHeight;
    }
    if (cx == CW_USEDEFAULT || cx == 0x8000) {
        cx = (style & WS_CHILD) ? 0 : 76 * kCellWidth;
        cy = (style & WS_CHILD) ? 0 : 22 * kCellHeight;
    }
    if (!(style & WS_CHILD) && kind == Kind::Window && (style & WS_CAPTION) && !(style & WS_POPUP)) {
        // An overlapped window on a terminal takes the whole screen, as a maximized one would.
        if (auto screen = backend_screen(); screen && m_backend->windows_fill_screen()) {
            x = screen->left;
            y = screen->top;
            cx = screen->right - screen->left;
            cy = screen->bottom - screen->top;
        }
    }
    w.rect = RECT{x, y, x + cx, y + cy};

    // The window must be in the table before WM_NCCREATE, because send finds it by handle. The
    // reference w stays good, as only the owning pointer moves.
    m_windows[hwnd] = std::move(owned);
    if (w.parent)
        window(w.parent)->children.push_back(hwnd);
    note_window_made(!(style & WS_CHILD) && kind == Kind::Window);

    // Place and size are the ones worked out above, not those passed in, and the two strings point
    // at the window's own copies.
    CREATESTRUCT cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu_or_id;
    cs.hwndParent = parent;
    cs.cx = cx;
    cs.cy = cy;
    cs.x = x;
    cs.y = y;
    cs.style = LONG(style);
    cs.lpszName = m_windows[hwnd]->text.c_str();
    cs.lpszClass = m_windows[hwnd]->class_name.c_str();
    cs.dwExStyle = ex_style;
    // The procedure may refuse with 0 or destroy the window itself; in the second case destroy
    // finds nothing and does nothing.
    if (send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 || !window(hwnd)) {
        destroy(hwnd);
        return 0;
    }
    if (kind == Kind::Dialog)
        window(hwnd)->longs[DWL_USER] = 0;
    // Only -1 refuses here, unlike WM_NCCREATE, where 0 does. The window is looked up afresh
    // because its procedure may have destroyed it.
    LRESULT created = send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs));
    Window* made = window(hwnd);
    if (!made)
        return 0;
    if (created == -1) {
        destroy(hwnd);
        return 0;
    }
    made->created = true;
    RECT client;
    client_rect(*made, &client);
    send(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    (void)dlgparam;
    changed();
    return hwnd;
}

std::optional<RECT> State::backend_screen()
{
    if (!m_backend && !m_made_window) {
        // The first top-level window decides the backend.
        m_made_window = true;
        backend();
    }
    return m_backend ? m_backend->screen() : std::nullopt;
}

// Messages go out in the order WM_DESTROY, then the children and owned popups, then WM_NCDESTROY.
// After each step the window is looked up again: if program code destroyed it meanwhile, that
// inner call has done the rest.
void State::destroy(HWND hwnd)
{
    Window* w = window(hwnd);
    if (!w)
        return;
    bool had_focus = false;
    // Finds whether the focus is in this window or in a child below it. This has to be known
    // before the children go, since destroying the focused child moves m_focus.
    for (HWND f = m_focus; f; ) {
        if (f == hwnd) {
            had_focus = true;
            break;
        }
        Window* fw = window(f);
        f = (fw && fw->is_child()) ? fw->parent : 0;
    }
    if (w->modal)
        w->ended = true;

    send(hwnd, WM_DESTROY, 0, 0);
    w = window(hwnd);
    if (!w)
        return;
    // A copy, because each child's destroy takes the child out of w->children.
    std::vector<HWND> children = w->children;
    for (HWND child : children)
        destroy(child);
    // Popups owned by this window go with it.
    for (HWND top : top_levels()) {
        Window* t = window(top);
        if (t && t->owner == hwnd)
            destroy(top);
    }
    w = window(hwnd);
    if (!w)
        return;
    send(hwnd, WM_NCDESTROY, 0, 0);
    w = window(hwnd);
    if (!w)
        return;

    // From here window() no longer finds it, so the focus and activation changes below send it
    // nothing.
    w->destroyed = true;
    if (w->parent)
        if (Window* p = window(w->parent))
            std::erase(p->children, hwnd);
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->first.first == hwnd) {
            EventLoop::current().remove_timer(it->second.loop_id);
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        // Queued closures are kept although their window is gone: each owns a heap function that
        // DispatchMessage runs and deletes.
        if (it->hwnd == hwnd && it->message != kRunClosure)
            it = m_queue.erase(it);
        else
            ++it;
    }
    if (w->box && m_backend)
        m_backend->box_closed(*w);
    HWND owner = w->owner;
    if (had_focus)
        m_focus = 0;
    if (m_active == hwnd) {
        m_active = 0;
        if (owner && window(owner)) {
            set_active(owner);
        } else {
            for (HWND top : top_levels())
                if (Window* t = window(top); t && t->visible())
                    set_active(top);
        }
    } else if (had_focus && m_active) {
        // The active window has not changed, so no WM_ACTIVATE goes out; the call just finds a new
        // home for the focus.
        set_active(m_active);
    }
    // Taken out first and run last, so the callback finds the window gone from the table and its
    // handle released.
    auto on_destroy = std::move(w->on_destroy);
    auto it = m_windows.find(hwnd);
    m_graveyard.push_back(std::move(it->second));
    m_windows.erase(it);
    if (m_handles)
        m_handles->release(hwnd);
    if (on_destroy)
        on_destroy();
    changed();
}

// Returns the previous focus, also when hwnd is unknown and nothing changes. Zero takes the focus
// away. Moving into another top-level window sets m_active directly, without WM_ACTIVATE;
// set_active is the way that sends it.
HWND State::set_focus(HWND hwnd)
{
    HWND old = m_focus;
    if (hwnd && !window(hwnd))
        return old;
    if (hwnd == old)
        return old;
    if (hwnd) {
        HWND top = top_level(hwnd);
        if (top != m_active)
            m_active = top;
    }
    m_focus = hwnd;
    if (hwnd)
        if (Window* fw = window(hwnd); fw && fw->is_child())
            if (Window* top = window(top_level(hwnd)))
                top->last_focus = hwnd;
    follow_default_button(hwnd);
    if (old && window(old))
        send(old, WM_KILLFOCUS, hwnd, 0);
    // A WM_KILLFOCUS handler may have moved the focus or destroyed this window, and then
    // WM_SETFOCUS would be untrue.
    if (hwnd && window(hwnd) && m_focus == hwnd)
        send(hwnd, WM_SETFOCUS, old, 0);
    changed();
    return old;
}

// A child's handle stands for its top-level window. WM_ACTIVATE goes out only on a real change,
// but the focus is checked even when the window was active already.
void State::set_active(HWND hwnd)
{
    Window* w = window(hwnd);
    if (!w)
        return;
    hwnd = top_level(hwnd);
    w = window(hwnd);
    HWND old = m_active;
    m_active = hwnd;
    if (old != hwnd && old && window(old))
        send(old, WM_ACTIVATE, 0, 0);
    if (old != hwnd)
        send(hwnd, WM_ACTIVATE, 1, 0);
    w = window(hwnd);
    if (!w)
        return;
    // The focus goes where it was in this window, or to the window itself.
    HWND f = m_focus;
    if (!f || top_level(f) != hwnd) {
        HWND target = (w->last_focus && window(w->last_focus)) ? w->last_focus : hwnd;
        set_focus(target);
    }
    changed();
}

LRESULT State::send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    Window* w = window(hwnd);
    if (!w || !w->proc)
        return 0;
    // The depth tells take that a window procedure is still on the stack and may hold a pointer to
    // a destroyed window.
    ++m_send_depth;
    LRESULT r = w->proc(hwnd, msg, wp, lp);
    --m_send_depth;
    return r;
}

// A zero hwnd is allowed, an unknown one is refused. The time is whatever m_message_time holds;
// PostMessage sets it just before. The event loop is not woken here.
bool State::post(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (hwnd && !window(hwnd))
        return false;
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wp;
    m.lParam = lp;
    m.time = m_message_time;
    m_queue.push_back(m);
    return true;
}

namespace {

// Zero for both ends means no filter; otherwise both ends count, so 0 to 5 is a real range.
bool in_range(UINT msg, UINT min, UINT max)
{
    if (min == 0 && max == 0)
        return true;
    return msg >= min && msg <= max;
}

} // namespace

// The pump can return without a message for the caller, so the loops call take again afterwards.
void State::wait_for_messages()
{
    m_activity.wait_begins();
    EventLoop::current().pump(EventLoop::Mode::WaitForEvents);
    m_activity.wait_ends();
}

// Gives the first queued message that passes the filters, or WM_QUIT when none does and a quit is
// pending. With remove false the message stays queued, but a typed key still gets its window
// fixed.
bool State::take(MSG* out, HWND filter, UINT min, UINT max, bool remove)
{
    m_activity.took_message();
    if (m_send_depth == 0)
        m_graveyard.clear();
    if (HWND box = peer_box(); box && top_level(m_focus) != box) {
        // What the person types goes to another program's box while one is shown here.
        bool typed = std::any_of(m_queue.begin(), m_queue.end(), [](const MSG& m) {
            // Other messages may have this bit in lParam with a meaning of their own, so the key
            // range is tested as well.
            return (m.lParam & kKeyToFocus) && m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST;
        });
        if (typed)
            set_active(box);
    }
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        // A top-level filter also takes messages for its children; a child filter takes just its
        // own. Typed keys not yet given a window have hwnd 0 and are passed over by any filter.
        if (filter && it->hwnd != filter && !(it->hwnd && top_level(it->hwnd) == filter))
            continue;
        if (!in_range(it->message, min, max))
            continue;
        if (it->lParam & kKeyToFocus && it->message >= WM_KEYFIRST && it->message <= WM_KEYLAST) {
            // The receiver is chosen when the key is taken, not when it was typed, so a focus
            // change made by an earlier message counts. Clearing the bit settles it for later
            // calls.
            HWND to = m_focus ? m_focus : m_active;
            if (HWND box = peer_box(); box && top_level(to) != box) {
                Window* b = window(box);
                to = b->last_focus && window(b->last_focus) ? b->last_focus : box;
            }
            if (!to) {
                // Nobody to type to: the key is dropped, as Windows drops it.
                m_queue.erase(it);
                // The erase spoils the iterator, so the search starts again from the front.
                return take(out, filter, min, max, remove);
            }
            it->hwnd = to;
            it->lParam &= ~kKeyToFocus;
        }
        *out = *it;
        if (remove)
            m_queue.erase(it);
        return true;
    }
    // Quit is a flag and not a queue entry, so matching messages are handled first, even those
    // posted after PostQuitMessage.
    if (m_quit && in_range(WM_QUIT, min, max)) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = WPARAM(m_quit_code);
        if (remove)
            m_quit = false;
        return true;
    }
    return false;
}

// A request to end (SIGTERM, SIGINT, SIGHUP) closes the main window as a person would; a
// program without one ends at once, still through its exit functions. So does one waiting in a
// box or dialog, whose main window cannot close, and one asked again while it closes. A box
// the closing window shows on its way takes its default button, a dialog ends the program, and
// a close that has not ended the program in ten seconds ends it too.
void State::on_termination_request()
{
    if (m_ending || m_modal_depth > 0)
        std::exit(0);
    for (HWND h : top_levels()) {
        Window* w = window(h);
        if (w && w->kind == Kind::Window && !w->owner) {
            m_ending = true;
            // Posted and not sent, so the close runs from the program's own message loop.
            post(h, WM_CLOSE, 0, 0);
            EventLoop::current().add_timer(std::chrono::seconds(10), false, [] { std::exit(0); });
            return;
        }
    }
    std::exit(0);
}

// done is asked before each message, so an answer takes effect once the current message is
// handled. The filter hook sees a message first, then the dialog keyboard, and what neither takes
// is dispatched as usual.
void State::modal_loop(HWND hwnd, int msgf, const std::function<bool()>& done)
{
    if (m_ending && msgf != MSGF_MESSAGEBOX)
        std::exit(0); // a dialog the closing window opens would wait for a person
    ++m_modal_depth;
    // Lowers the depth on every way out of the loop, an exception included; on_termination_request
    // would otherwise believe a dialog is still open.
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{m_modal_depth};
    while (!done()) {
        MSG msg;
        if (!take(&msg, 0, 0, 0, true)) {
            wait_for_messages();
            continue;
        }
        if (msg.message == WM_QUIT) {
            // take has cleared the quit flag, so it is set again for the loop further out.
            PostQuitMessage(int(msg.wParam));
            break;
        }
        if (CallMsgFilter(&msg, msgf))
            continue;
        if (window(hwnd) && IsDialogMessage(hwnd, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
}

// The queue carries a bare pointer to the heap copy, which DispatchMessage deletes after the call;
// a loop that drops this message leaks it and loses the work. The event loop is not woken here.
void post_closure(HWND hwnd, std::function<void()> fn)
{
    auto* heap = new std::function<void()>(std::move(fn));
    MSG m{};
    m.hwnd = hwnd;
    m.message = kRunClosure;
    m.lParam = reinterpret_cast<LPARAM>(heap);
    State::get().m_queue.push_back(m);
}

// The parent handles this before the call returns and may destroy the control, so callers must not
// count on it still being there.
void notify_parent(Window& control, WORD code)
{
    HWND parent = control.parent;
    HWND self = control.hwnd;
    int id = control.id;
    if (parent)
        State::get().send(parent, WM_COMMAND, WPARAM(id), MAKELPARAM(self, code));
}

// The keys go in with hwnd 0 and the kKeyToFocus mark, and take finds their window. The character
// travels in lParam, where TranslateMessage reads it back. Alt or F10 makes them system keys.
void post_typed_key(UINT vk, int ch, bool ctrl, bool shift, bool alt)
{
    auto& s = State::get();
    bool sys = alt || vk == VK_F10;
    LPARAM lp = key_lparam(ch, ctrl, shift, alt) | kKeyToFocus;
    s.post(0, sys ? WM_SYSKEYDOWN : WM_KEYDOWN, WPARAM(vk), lp);
    // Bits 31 and 30 mark a release of a key that was down, as Windows sets them.
    s.post(0, sys ? WM_SYSKEYUP : WM_KEYUP, WPARAM(vk), lp | (LPARAM(1) << 31) | (LPARAM(1) << 30));
    EventLoop::current().wake();
}

} // namespace win16::user
