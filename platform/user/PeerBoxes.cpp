// The boxes of the desktop's headless programs, shown on this terminal for them: one at a time,
// above every window of this program, with the keyboard, until each is answered here or
// elsewhere (win16ctl, another terminal), when the next one waiting comes up.
#include "Automation.h"
#include "Backend.h"
#include "Window.h"

#include "win16/core/EventLoop.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace win16::user {

namespace {

bool is_peer_box(Window* w) { return w && w->box && w->box->peer_pid; }

bool is_input(UINT msg)
{
    return (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) || (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST);
}

} // namespace

HWND State::peer_box()
{
    for (HWND h : top_levels())
        if (is_peer_box(window(h)))
            return h;
    return 0;
}

void show_next_peer_box()
{
    auto& s = State::get();
    if (s.peer_box())
        return;
    if (s.m_peer_pending.empty()) {
        // The last one went: the window that was active before them is again, unless a
        // modal dialog opened over it meanwhile, which then is.
        HWND prev = std::exchange(s.m_peer_prev_active, 0);
        if (!prev)
            return;
        HWND target = 0;
        for (HWND h : s.top_levels()) {
            Window* w = s.window(h);
            if (!w || !w->visible() || !w->enabled() || is_peer_box(w))
                continue;
            if (h == prev) {
                target = h;
                break;
            }
            if (w->owner || !target)
                target = h;
        }
        if (target)
            s.set_active(target);
        return;
    }
    PeerBox next = s.m_peer_pending.front();
    s.m_peer_pending.pop_front();
    if (!s.m_peer_prev_active)
        s.m_peer_prev_active = s.active();
    // A menu that is down goes up: the box takes the keys from here on.
    s.m_menu = MenuTracking{};
    make_box_window(0, next.text, next.caption, next.style, next.pid, next.hwnd);
    s.changed();
}

void hold_for_peer_boxes()
{
    auto& s = State::get();
    if (s.m_peer_loop)
        return; // the loop further up the stack shows the rest
    s.m_peer_loop = true;
    auto& loop = EventLoop::current();
    // A program that ends without taking its box down answers nothing any more: its box goes.
    uint64_t watch = loop.add_timer(std::chrono::milliseconds(500), true, [] {
        auto& st = State::get();
        std::erase_if(st.m_peer_pending, [](const PeerBox& p) { return program_gone(p.pid); });
        if (Window* w = st.window(st.peer_box()); w && program_gone(w->box->peer_pid)) {
            int pid = w->box->peer_pid;
            HWND peer = w->box->peer_hwnd;
            post_closure(0, [pid, peer] { unmirror_peer_box(pid, peer); });
        }
    });
    std::vector<MSG> held;
    for (;;) {
        show_next_peer_box();
        if (!s.peer_box())
            break;
        MSG msg;
        if (!s.take(&msg, 0, 0, 0, true)) {
            s.wait_for_messages();
            continue;
        }
        if (msg.message == WM_QUIT) {
            PostQuitMessage(int(msg.wParam));
            break;
        }
        bool for_box = is_peer_box(s.window(s.top_level(msg.hwnd)));
        if (is_input(msg.message) && !for_box) {
            held.push_back(msg); // the program's own input, for when the boxes are answered
            continue;
        }
        if (CallMsgFilter(&msg, MSGF_MESSAGEBOX))
            continue;
        // A box's keys pass through the dialog keyboard on their way (DispatchMessage).
        if (!for_box)
            TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    loop.remove_timer(watch);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        s.m_queue.push_front(*it);
    s.m_peer_loop = false;
    if (!held.empty())
        EventLoop::current().wake();
}

void mirror_peer_box(int pid, HWND hwnd, const std::string& caption, const std::string& text, UINT style)
{
    auto& s = State::get();
    for (HWND h : s.top_levels())
        if (Window* w = s.window(h); is_peer_box(w) && w->box->peer_pid == pid && w->box->peer_hwnd == hwnd)
            return;
    for (const auto& p : s.m_peer_pending)
        if (p.pid == pid && p.hwnd == hwnd)
            return;
    s.m_peer_pending.push_back(PeerBox{pid, hwnd, caption, text, style});
    s.changed();
    hold_for_peer_boxes();
}

void unmirror_peer_box(int pid, HWND hwnd)
{
    auto& s = State::get();
    std::erase_if(s.m_peer_pending, [&](const PeerBox& p) { return p.pid == pid && p.hwnd == hwnd; });
    for (HWND h : s.top_levels())
        if (Window* w = s.window(h); is_peer_box(w) && w->box->peer_pid == pid && w->box->peer_hwnd == hwnd)
            s.destroy(h);
    show_next_peer_box();
}

void mirror_existing_boxes()
{
    std::vector<pid_t> peers;
    try {
        peers = automation_peers();
    } catch (const std::exception&) {
        return;
    }
    for (pid_t pid : peers) {
        auto r = automation_request(pid, {"list"}, 500);
        if (!r || !r->ok)
            continue;
        for (const auto& line : r->lines) {
            if (json_member(line, "kind").value_or("") != "msgbox" || json_member(line, "ui").value_or("") != "headless")
                continue;
            HWND peer = HWND(std::atoi(json_member(line, "hwnd").value_or("0").c_str()));
            std::string caption = utf8_to_ansi(json_member(line, "title").value_or(""));
            std::string text = utf8_to_ansi(json_member(line, "text").value_or(""));
            UINT style = UINT(std::atoi(json_member(line, "box_style").value_or("0").c_str()));
            // Shown from the program's queue, as a box that comes up later is.
            post_closure(0, [pid, peer, caption, text, style] { mirror_peer_box(pid, peer, caption, text, style); });
        }
    }
    EventLoop::current().wake();
}

} // namespace win16::user
