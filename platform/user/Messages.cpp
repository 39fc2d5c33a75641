// The message queue as the program calls it: posting and sending, the loops' GetMessage and
// PeekMessage, translation and dispatch, registered messages, timers and the message-filter hook.
#include "Backend.h"
#include "Window.h"

#include "win16/core/EventLoop.h"

#include <cctype>
#include <chrono>

using namespace win16::user;
using win16::EventLoop;

namespace {

DWORD now_ms()
{
    using namespace std::chrono;
    return DWORD(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

BOOL SetMessageQueue(int cMsg)
{
    // Windows 3.1 takes queues of up to 120 messages; ours grows as it must but keeps the answer.
    if (cMsg <= 0 || cMsg > 120)
        return FALSE;
    State::get().m_queue_size = cMsg;
    return TRUE;
}

BOOL PostMessage(HWND hWnd, UINT wMsg, WPARAM wParam, LPARAM lParam)
{
    auto& s = State::get();
    s.m_message_time = now_ms();
    return s.post(hWnd, wMsg, wParam, lParam) ? TRUE : FALSE;
}

LRESULT SendMessage(HWND hWnd, UINT wMsg, WPARAM wParam, LPARAM lParam)
{
    return State::get().send(hWnd, wMsg, wParam, lParam);
}

BOOL GetMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    auto& s = State::get();
    for (;;) {
        if (s.take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
            s.m_message_time = lpMsg->time;
            return lpMsg->message != WM_QUIT;
        }
        s.wait_for_messages();
    }
}

BOOL PeekMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT fuRemove)
{
    auto& s = State::get();
    bool remove = fuRemove & PM_REMOVE;
    if (s.take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, remove))
        return TRUE;
    EventLoop::current().pump(EventLoop::Mode::DontWait);
    if (s.take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, remove))
        return TRUE;
    if (fuRemove & PM_NOYIELD)
        return FALSE;
    // Nothing waiting: let the rest of the desktop run, as Windows does, instead of spinning.
    EventLoop::current().yield_slice();
    return s.take(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, remove) ? TRUE : FALSE;
}

BOOL WaitMessage(void)
{
    // Until a message is queued or the pump has handled anything else (a DDE transaction, which
    // came as messages on Windows, or a timer): the program then looks at its state again.
    auto& s = State::get();
    MSG m;
    if (!s.take(&m, 0, 0, 0, false))
        s.wait_for_messages();
    return TRUE;
}

BOOL TranslateMessage(const MSG* lpMsg)
{
    if (!lpMsg || (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_SYSKEYDOWN))
        return FALSE;
    int ch = key_char(lpMsg->lParam);
    if (!ch)
        return FALSE;
    MSG m = *lpMsg;
    m.message = lpMsg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
    m.wParam = WPARAM(ch);
    // The character comes next, before anything typed after it.
    State::get().m_queue.push_front(m);
    return TRUE;
}

LONG DispatchMessage(const MSG* lpMsg)
{
    if (!lpMsg)
        return 0;
    if (lpMsg->message == kRunClosure) {
        auto* fn = reinterpret_cast<std::function<void()>*>(lpMsg->lParam);
        if (fn) {
            (*fn)();
            delete fn;
        }
        return 0;
    }
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, UINT(lpMsg->wParam), lpMsg->time);
        return 0;
    }
    auto& s = State::get();
    // A box shown here for another program has no modal loop of ours around it: its keys get
    // the dialog keyboard (Tab, Enter, Escape) on their way to it.
    static bool routing = false;
    if (!routing && lpMsg->hwnd && lpMsg->message >= WM_KEYFIRST && lpMsg->message <= WM_KEYLAST) {
        HWND top = s.top_level(lpMsg->hwnd);
        if (Window* t = s.window(top); t && t->box && t->box->peer_pid) {
            routing = true;
            MSG copy = *lpMsg;
            IsDialogMessage(top, &copy);
            routing = false;
            return 0;
        }
    }
    return LONG(s.send(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam));
}

void PostQuitMessage(int nExitCode)
{
    auto& s = State::get();
    s.m_quit = true;
    s.m_quit_code = nExitCode;
}

UINT RegisterWindowMessage(LPCSTR lpsz)
{
    if (!lpsz || !*lpsz)
        return 0;
    auto& s = State::get();
    std::string key;
    for (const char* p = lpsz; *p; ++p)
        key += char(std::toupper(static_cast<unsigned char>(*p)));
    if (auto it = s.m_registered_messages.find(key); it != s.m_registered_messages.end())
        return it->second;
    // The same name gives the same number in every program of the desktop without asking anyone:
    // the number is a hash of the name in 0xC000..0xFFFF (probing on in the rare collision).
    uint32_t h = 2166136261u;
    for (unsigned char c : key)
        h = (h ^ c) * 16777619u;
    UINT value = UINT(0xC000 + h % 0x4000);
    for (;;) {
        bool taken = false;
        for (const auto& [name, v] : s.m_registered_messages)
            taken = taken || v == value;
        if (!taken)
            break;
        value = UINT(value == 0xFFFF ? 0xC000 : value + 1);
    }
    s.m_registered_messages[key] = value;
    return value;
}

DWORD GetMessageTime(void) { return State::get().m_message_time; }

BOOL InSendMessage(void) { return FALSE; } // every send is within the one program

UINT SetTimer(HWND hWnd, UINT idTimer, UINT uTimeout, TIMERPROC tmprc)
{
    auto& s = State::get();
    if (hWnd && !s.window(hWnd))
        return 0;
    if (!hWnd) {
        idTimer = 1;
        while (s.m_timers.count({0, idTimer}))
            ++idTimer;
    }
    KillTimer(hWnd, idTimer);
    Timer t;
    t.hwnd = hWnd;
    t.id = idTimer;
    t.proc = tmprc;
    auto interval = std::chrono::milliseconds(uTimeout ? uTimeout : 1);
    t.loop_id = EventLoop::current().add_timer(interval, true, [hWnd, idTimer, tmprc] {
        auto& st = State::get();
        for (const auto& m : st.m_queue)
            if (m.message == WM_TIMER && m.hwnd == hWnd && m.wParam == idTimer)
                return; // one WM_TIMER waits at a time
        MSG m{};
        m.hwnd = hWnd;
        m.message = WM_TIMER;
        m.wParam = idTimer;
        m.lParam = reinterpret_cast<LPARAM>(tmprc);
        m.time = now_ms();
        st.m_queue.push_back(m);
    });
    s.m_timers[{hWnd, idTimer}] = t;
    return hWnd ? (idTimer ? idTimer : 1) : idTimer;
}

BOOL KillTimer(HWND hWnd, UINT idTimer)
{
    auto& s = State::get();
    auto it = s.m_timers.find({hWnd, idTimer});
    if (it == s.m_timers.end())
        return FALSE;
    EventLoop::current().remove_timer(it->second.loop_id);
    s.m_timers.erase(it);
    for (auto q = s.m_queue.begin(); q != s.m_queue.end();) {
        if (q->message == WM_TIMER && q->hwnd == hWnd && q->wParam == idTimer)
            q = s.m_queue.erase(q);
        else
            ++q;
    }
    return TRUE;
}

HHOOK SetWindowsHook(int idHook, HOOKPROC hkprc)
{
    if (idHook != WH_MSGFILTER || !hkprc)
        return 0;
    auto& hooks = State::get().m_msgfilter_hooks;
    hooks.push_back(hkprc);
    return HHOOK(hooks.size());
}

BOOL UnhookWindowsHook(int idHook, HOOKPROC hkprc)
{
    if (idHook != WH_MSGFILTER)
        return FALSE;
    auto& hooks = State::get().m_msgfilter_hooks;
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        if (*it == hkprc) {
            hooks.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

DWORD DefHookProc(int code, WPARAM wParam, LPARAM lParam, HOOKPROC* lplpfnNextHook)
{
    // The hook after *lplpfnNextHook in the chain (older hooks come later).
    if (!lplpfnNextHook || !*lplpfnNextHook)
        return 0;
    auto& hooks = State::get().m_msgfilter_hooks;
    for (size_t i = hooks.size(); i-- > 0;) {
        if (hooks[i] == *lplpfnNextHook)
            return i > 0 ? hooks[i - 1](code, wParam, lParam) : 0;
    }
    return 0;
}

BOOL CallMsgFilter(LPMSG lpMsg, int nCode)
{
    auto& hooks = State::get().m_msgfilter_hooks;
    if (hooks.empty())
        return FALSE;
    HOOKPROC newest = hooks.back();
    return newest(nCode, 0, reinterpret_cast<LPARAM>(lpMsg)) ? TRUE : FALSE;
}

FARPROC MakeProcInstance(FARPROC lpProc, HINSTANCE) { return lpProc; }

void FreeProcInstance(FARPROC) {}

HCURSOR LoadCursor(HINSTANCE, LPCSTR lpszCursor)
{
    if (IS_INTRESOURCE(lpszCursor))
        return HCURSOR(reinterpret_cast<uintptr_t>(lpszCursor));
    return HCURSOR(32512);
}

UINT GetCaretBlinkTime(void) { return State::get().m_caret_blink_ms; }

void SetCaretBlinkTime(UINT uMSeconds)
{
    if (uMSeconds)
        State::get().m_caret_blink_ms = uMSeconds;
}

HCURSOR SetCursor(HCURSOR hCursor)
{
    auto& s = State::get();
    HCURSOR old = s.m_cursor;
    s.m_cursor = hCursor;
    if (old != hCursor)
        s.changed(); // the tty shows a busy program while IDC_WAIT is set
    return old;
}

HANDLE GetStockObject(int fnObject) { return HANDLE(0x7F00 + (fnObject & 0xFF)); }

void MessageBeep(UINT)
{
    State::get().backend().beep();
}
