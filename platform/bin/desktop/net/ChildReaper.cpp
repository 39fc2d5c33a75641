/*
 * Collects child processes from a repeating loop timer, so that reap() returns at once. reap()
 * queues a pid with the time, and check() goes through the queue, drops what has exited, signals
 * what has stayed too long and stops the timer once nothing is left. Only the destructor blocks,
 * after a SIGKILL.
 */
#include "ChildReaper.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace win16::net {

namespace {

// True once `pid` has been waited for (or is no child of ours to wait for).
bool collected(pid_t pid, int flags)
{
    int status;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, flags);
        if (r < 0 && errno == EINTR)
            continue;
        // With WNOHANG a child still running gives 0, hence false.
        return r == pid || r < 0;
    }
}

} // namespace

ChildReaper::ChildReaper()
    : m_loop(EventLoop::current())
{
}

ChildReaper::~ChildReaper()
{
    if (m_timer)
        m_loop.remove_timer(m_timer);
    for (const Child& child : m_children) {
        if (collected(child.pid, WNOHANG))
            continue;
        ::kill(child.pid, SIGKILL);
        collected(child.pid, 0);
    }
}

void ChildReaper::reap(pid_t pid)
{
    if (pid <= 0)
        return;
    m_children.push_back({pid, EventLoop::Clock::now()});
    if (!m_timer)
        m_timer = m_loop.add_timer(kCheckEvery, true, [this] { check(); });
}

void ChildReaper::check()
{
    auto now = EventLoop::Clock::now();
    for (auto it = m_children.begin(); it != m_children.end();) {
        if (collected(it->pid, WNOHANG)) {
            it = m_children.erase(it);
            continue;
        }
        auto age = now - it->since;
        // SIGKILL is tested first, so a check that comes late, say 1200 ms in, sends it without
        // waiting for SIGTERM to act.
        if (age >= kKillAfter && !it->killed) {
            ::kill(it->pid, SIGKILL);
            it->killed = true;
        } else if (age >= kTermAfter && !it->told) {
            ::kill(it->pid, SIGTERM);
            it->told = true;
        }
        ++it;
    }
    if (m_children.empty() && m_timer) {
        m_loop.remove_timer(m_timer);
        m_timer = 0;
    }
}

} // namespace win16::net
