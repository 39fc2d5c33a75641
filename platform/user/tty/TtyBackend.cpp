// The tty backend's start, the terminal's signals, what it tells USER of the screen, and the
// busy mark drawn from the watcher's thread.
#include "TtyBackend.h"

#include "../Automation.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace win16::user {

namespace {

int g_resize_pipe[2] = {-1, -1};
tty::Screen* g_screen = nullptr;
BusyWatch* g_busy = nullptr;

void on_winch(int)
{
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_resize_pipe[1], &c, 1);
}

void on_fatal(int sig)
{
    if (g_screen)
        g_screen->close();
    Automation::unlink_at_signal(); // nobody serves the desktop from here any more
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

bool TtyBackend::start()
{
    if (!m_screen.open())
        return false;
    g_screen = &m_screen;
    std::atexit([] {
        if (g_busy)
            g_busy->stop();
        if (g_screen)
            g_screen->close();
    });
    // SIGTERM and SIGHUP are requests to end, which close the main window.
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
        std::signal(sig, on_fatal);
    auto& loop = EventLoop::current();
    m_input = loop.add_notifier(0, POLLIN, [this](short) { on_input(); });
    if (::pipe2(g_resize_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_winch;
        sa.sa_flags = SA_RESTART;
        struct sigaction old {};
        ::sigaction(SIGWINCH, &sa, &old);
        m_resize = loop.add_notifier(g_resize_pipe[0], POLLIN, [this](short) {
            char buf[64];
            while (::read(g_resize_pipe[0], buf, sizeof buf) > 0) {
            }
            resized();
        });
    }
    changed();
    // Boxes that headless programs of the desktop show already come up here too.
    loop.defer([] { mirror_existing_boxes(); });
    m_busy = std::make_unique<BusyWatch>(State::get().m_activity, [this](bool busy) { show_busy(busy); });
    g_busy = m_busy.get();
    return true;
}

int TtyBackend::line_fit(const Window& edit, const std::string& text) const
{
    auto it = m_wrap_cols.find(edit.hwnd);
    if (it == m_wrap_cols.end())
        return -1;
    return std::min(it->second, std::max(1, int(text.size())));
}

std::optional<RECT> TtyBackend::screen() const
{
    return RECT{0, 0, m_screen.cols() * kCellWidth, (m_screen.rows() - 1) * kCellHeight};
}

void TtyBackend::changed()
{
    if (m_dirty)
        return;
    m_dirty = true;
    EventLoop::current().defer([this] { redraw(); });
}

// On the busy watcher's thread: the mark goes over the status line while the program's own
// thread is busy elsewhere (and cannot draw), and is drawn over again once it is back.
void TtyBackend::show_busy(bool busy)
{
    std::lock_guard lock(m_terminal);
    if (!m_screen.is_open())
        return;
    if (busy) {
        // Blank to the end of the first key hint, so that none of its letters stay beside the mark.
        std::string mark = " Busy... ";
        mark.resize(std::max<size_t>(mark.size(), m_first_hint_width), ' ');
        tty::Screen::overlay(m_status_row, mark);
        return;
    }
    m_main_loop->defer([this] {
        m_screen.forget_line(m_status_row);
        changed();
    });
}

std::unique_ptr<Backend> make_tty_backend()
{
    auto backend = std::make_unique<TtyBackend>();
    if (!backend->start())
        return nullptr;
    return backend;
}

} // namespace win16::user
