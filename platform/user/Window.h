// The objects behind USER's handles: window classes, windows (top-level windows, dialogs, message
// boxes and controls) and the per-program state a Windows program sees: its windows, its queue,
// its focus, its hooks and timers. One program, one thread: nothing here is locked.
#pragma once

#include "BusyWatch.h"
#include "windows.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace win16::res {
struct Menu;
struct AcceleratorTable;
struct DialogTemplate;
struct Icon;
}

namespace win16::user {

// One character cell of a terminal is this many pixels; a dialog unit is a quarter of a cell
// across and an eighth down, so dialog units are two pixels either way.
constexpr int kCellWidth = 8;
constexpr int kCellHeight = 16;

// The sizes USER lays windows out with, decided by the backend: the dialog font's average
// character width and height (the dialog base units), the frame round a top-level window's
// client area, the border of a child with WS_BORDER, the menu bar, a box's buttons and icon.
// The defaults are a terminal's: everything a cell.
struct Metrics {
    int char_width = kCellWidth;
    int char_height = kCellHeight;
    int frame_x = kCellWidth, frame_y = kCellHeight;
    int border_x = kCellWidth, border_y = kCellHeight;
    int menu_height = kCellHeight;
    int button_height = kCellHeight;
    int button_min_width = 0;
    int icon_width = 3 * kCellWidth, icon_height = kCellHeight; // a box's icon
};
// The chosen backend's metrics (a terminal's before one is chosen).
Metrics metrics();

enum class Kind { Window, Dialog, MessageBox, Control };

struct Class {
    std::string name;
    WNDCLASS wc{};
    std::string menu_name; // lpszMenuName copied (or "#id")
    WORD menu_id = 0;
    bool builtin = false;
};

struct ListItem {
    std::string text;
    LPARAM data = 0;
};

// What the built-in controls keep beyond the window's own text.
struct ControlState {
    // button
    UINT checked = 0;
    bool pushed = false;
    // edit
    int limit = 32767;
    int caret = 0;
    int sel_start = 0, sel_end = 0;
    int scroll_x = 0; // first column shown (single line)
    int scroll_y = 0; // first line shown (multi-line)
    bool modified = false;
    // list box
    std::vector<ListItem> items;
    int cursel = -1;
    int top = 0;
    // static icon
    HICON icon = 0;
};

struct MessageBoxState {
    std::string text;
    UINT style = 0;
    std::vector<int> buttons; // IDOK, IDCANCEL, ...
    int default_button = 0;   // index into buttons
    int focus_button = 0;
    std::optional<int> answer;
    int peer_pid = 0;         // a box of another program shown here on its behalf
    HWND peer_hwnd = 0;
    // The text as laid out, and the part of it shown when it does not fit the screen.
    std::vector<std::string> lines;
    int first_line = 0, shown_lines = 0;
    HWND text_hwnd = 0;
    bool scrolls() const { return shown_lines < int(lines.size()); }
};

struct Window {
    HWND hwnd = 0;
    Kind kind = Kind::Window;
    std::string class_name;
    const Class* cls = nullptr;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD ex_style = 0;
    int id = 0;
    HWND parent = 0; // of a child
    HWND owner = 0;  // of a top-level window
    std::string text;
    std::string status; // a top-level window's status text (SetStatusText)
    RECT rect{};     // pixels; a child's in its parent's client area
    HINSTANCE instance = 0;
    HMENU menu = 0;
    std::vector<HWND> children; // creation order, which is also the tab order
    std::map<int, LONG> longs;
    bool destroyed = false;
    bool created = false;
    ControlState ctl;

    // dialogs
    DLGPROC dlgproc = nullptr;
    bool modal = false;
    bool ended = false;
    int result = 0;
    HWND last_focus = 0; // the control that had the focus when the dialog lost it
    std::optional<int> def_id; // the dialog's own default button, once the focus has moved in it
    LRESULT msgresult = 0;
    std::unique_ptr<MessageBoxState> box;
    std::function<void()> on_destroy;

    bool visible() const { return style & WS_VISIBLE; }
    bool enabled() const { return !(style & WS_DISABLED); }
    bool is_child() const { return style & WS_CHILD; }
};

class Backend;
class Automation;
class HandleSpace;

struct Timer {
    HWND hwnd = 0;
    UINT id = 0;
    TIMERPROC proc = nullptr;
    uint64_t loop_id = 0;
};

struct MenuObject;
struct AccelObject;

// The menu bar while a person works it from the keyboard or the mouse (the menu loop).
struct MenuTracking {
    HWND hwnd = 0;
    int bar = -1;      // the lit bar item; -1 when no menu is in use
    bool open = false; // its popup is down
    bool dropped = false; // popups come down as Left and Right walk the bar (one was open)
    int item = -1;     // the lit popup item
    WORD picked = 0;   // the command chosen when the loop ends
};

// A box another program of the desktop shows headless, waiting here to be shown in its turn.
struct PeerBox {
    int pid = 0;
    HWND hwnd = 0;
    std::string caption, text;
    UINT style = 0;
};

// The program's USER state.
class State final {
public:
    static State& get();
    ~State();

    Window* window(HWND hwnd);
    const Class* find_class(const std::string& name) const;
    Class* register_class(const WNDCLASS& wc, bool builtin);
    bool unregister_class(const std::string& name);

    HWND create(Kind kind, DWORD ex_style, const std::string& class_name, const std::string& title,
                DWORD style, int x, int y, int cx, int cy, HWND parent, HMENU menu_or_id,
                HINSTANCE instance, void* param, DLGPROC dlgproc = nullptr, LPARAM dlgparam = 0,
                std::unique_ptr<MessageBoxState> box = nullptr);
    void destroy(HWND hwnd);

    LRESULT send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    bool post(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    // The next message for `filter` windows in [min, max]; false when none.
    bool take(MSG* msg, HWND filter, UINT min, UINT max, bool remove);

    HWND top_level(HWND hwnd); // the top-level window a control belongs to
    std::vector<HWND> top_levels() const;
    HWND focus() const { return m_focus; }
    HWND set_focus(HWND hwnd);
    HWND active() const { return m_active; }
    void set_active(HWND hwnd);

    Backend& backend();                 // chosen on first need
    Backend* chosen_backend() { return m_backend.get(); }
    std::optional<RECT> backend_screen();
    void note_window_made(bool top_level_window);
    void note_box_shown();
    void changed();                     // something visible changed
    Automation* automation() { return m_automation.get(); }
    void start_automation();

    // Waits for the next event of the pump, the queue being empty: time that does not count as
    // the program's being busy.
    void wait_for_messages();
    QueueActivity m_activity;
    // Runs a modal loop of `hwnd` until `done` holds or WM_QUIT arrives (then reposted).
    void modal_loop(HWND hwnd, int msgf, const std::function<bool()>& done);
    // Whether a termination signal asked the program to end (its main window is closing).
    bool ending() const { return m_ending; }

    std::deque<MSG> m_queue;
    bool m_quit = false;
    int m_quit_code = 0;
    DWORD m_message_time = 0;
    int m_queue_size = 8;
    std::vector<HOOKPROC> m_msgfilter_hooks; // the newest last
    std::map<std::pair<HWND, UINT>, Timer> m_timers;
    std::map<std::string, UINT> m_registered_messages;
    UINT m_next_registered = 0xC000;
    std::map<HMENU, std::shared_ptr<MenuObject>> m_menus;
    std::map<HACCEL, std::shared_ptr<AccelObject>> m_accels;
    HANDLE m_next_object = 0x100;
    HCURSOR m_cursor = 0;
    UINT m_caret_blink_ms = 530; // what Windows 3.1 blinks at unless told otherwise
    std::map<HICON, const win16::res::Icon*> m_icons; // loaded icons and their images
    MenuTracking m_menu;
    int m_send_depth = 0;
    // Other programs' boxes: the one shown (peer_box()) and those waiting behind it.
    HWND peer_box();
    std::deque<PeerBox> m_peer_pending;
    bool m_peer_loop = false;
    HWND m_peer_prev_active = 0; // active before the first of them came up

private:
    State();
    void register_builtin_classes();
    std::map<HWND, std::unique_ptr<Window>> m_windows;
    std::vector<std::unique_ptr<Class>> m_classes;
    HWND m_focus = 0;
    HWND m_active = 0;
    std::unique_ptr<Backend> m_backend;
    bool m_made_window = false;
    std::unique_ptr<Automation> m_automation;
    std::unique_ptr<HandleSpace> m_handles;
    WORD m_next_local_handle = 0x0101;
    std::vector<std::unique_ptr<Window>> m_graveyard;
    int m_modal_depth = 0; // modal loops running, one inside the other
    bool m_ending = false;
    HWND allocate_handle();
    void on_termination_request();
};

// Window procedures of the built-in classes.
LRESULT ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT DialogProc(HWND, UINT, WPARAM, LPARAM);
LRESULT MessageBoxProc(HWND, UINT, WPARAM, LPARAM);

// A window's client rectangle (0,0 at its top left), and the window size that holds a client size.
void client_rect(const Window& w, RECT* out);
void client_to_window_size(const Window& w, int* cx, int* cy);
// Where the client area starts in the window (past its frame and menu bar).
POINT client_origin(const Window& w);

// What a person does to a control, as automation and the backends ask for it. Each returns an
// error text, empty when it was done.
std::string click_button(HWND hwnd);                       // a push button, check box or radio button
std::string type_into_edit(HWND hwnd, const std::string& text); // replaces the text as typed
std::string select_list_item(HWND hwnd, int index, bool double_click);

// The focused push button of a dialog or box is its default one while it has the focus; with
// the focus on any other control, the dialog's own default button is again. So exactly one
// button shows as default.
void follow_default_button(HWND focus);

// Sends WM_COMMAND with a control's notification to its parent.
void notify_parent(Window& control, WORD code);

// A key typed at the terminal or the display: its down and up messages for whichever window has
// the focus when the program takes them (F10 and Alt combinations as system keys), and a wake
// for the program's loop.
void post_typed_key(UINT vk, int ch, bool ctrl, bool shift, bool alt);

// Key messages carry, beyond what Windows puts in lParam, the character the key makes and the
// state of the modifiers at the time, in bits no program reads.
constexpr LPARAM kKeyHasChar = LPARAM(1) << 48;
constexpr LPARAM kKeyCtrl = LPARAM(1) << 49;
constexpr LPARAM kKeyShift = LPARAM(1) << 50;
constexpr LPARAM kKeyAlt = LPARAM(1) << 29; // Windows' own context bit
// Typed keys go to whichever window has the focus when the program takes them from the queue.
constexpr LPARAM kKeyToFocus = LPARAM(1) << 51;
inline LPARAM key_lparam(int ch, bool ctrl, bool shift, bool alt)
{
    LPARAM lp = 1; // repeat count
    if (ch > 0)
        lp |= kKeyHasChar | (LPARAM(ch & 0xFF) << 32);
    if (ctrl)
        lp |= kKeyCtrl;
    if (shift)
        lp |= kKeyShift;
    if (alt)
        lp |= kKeyAlt;
    return lp;
}
inline int key_char(LPARAM lp) { return (lp & kKeyHasChar) ? int((lp >> 32) & 0xFF) : 0; }

// A private message that runs a closure (lParam: a heap std::function) when dispatched, so that
// what automation asks for happens in the order of the program's queue.
constexpr UINT kRunClosure = 0x03F0;
void post_closure(HWND hwnd, std::function<void()> fn);

// The menu loop of a window's menu bar: entered by F10 (mnemonic 0), an Alt+letter, or a click
// on bar item `bar`; it takes the keys from the queue until a command is picked or it is left.
void track_menu(HWND hwnd, int mnemonic, int bar = -1);
// A click on a popup item (or -1: outside) while the menu loop runs.
void menu_click_item(int bar, int item);

// A message box window laid out from its text; `peer_pid` and `peer_hwnd` name the program and
// box it is shown for when it is another program's.
// Moves a box's text that does not fit by a key (Up, Down, PgUp, PgDn, Home, End); false when
// the key does not scroll it.
bool scroll_box_text(Window& box, WPARAM vk);
HWND make_box_window(HWND owner, const std::string& text, const std::string& caption, UINT style,
                     int peer_pid, HWND peer_hwnd);

// Shows (or takes down) here a box that program `pid` shows headless, when this program is on a
// terminal.
void mirror_peer_box(int pid, HWND hwnd, const std::string& caption, const std::string& text, UINT style);
void unmirror_peer_box(int pid, HWND hwnd);
// Mirrors the boxes the desktop's headless programs show already.
void mirror_existing_boxes();
// Brings up the next waiting box of another program once none is shown.
void show_next_peer_box();
// While another program's box is shown: the program's own input waits, the box takes the
// person's keys, everything else (timers, DDE, posted messages) runs as usual.
void hold_for_peer_boxes();

// Texts without their '&' mnemonic markers ("&&" stays one '&').
std::string strip_mnemonic(const std::string& text);
// The mnemonic letter of a text, lower case, or 0.
int mnemonic_of(const std::string& text);
bool equal_nocase(const std::string& a, const std::string& b);
// The program's file name without its directory, for messages.
std::string program_name();

} // namespace win16::user
