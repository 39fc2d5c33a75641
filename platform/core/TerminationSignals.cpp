#include "win16/core/TerminationSignals.h"

#include "win16/core/EventLoop.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace win16 {

namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_pending = 0;

std::function<void(int)>& handler()
{
    static auto* h = new std::function<void(int)>([](int) { std::exit(0); });
    return *h;
}

void on_signal(int sig)
{
    if (g_pending) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_pending = sig;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
}

// A write to a pipe whose reader has gone (output piped into head): the write fails with EPIPE
// and the program is asked to end as a termination signal would; never killed by it, however
// many writes follow before the pump runs the request.
void on_broken_pipe(int sig)
{
    if (g_pending)
        return;
    g_pending = sig;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
}

void on_pipe_ready()
{
    char buf[16];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    int sig = g_pending;
    if (!sig)
        return;
    g_pending = 0;
    auto h = handler(); // the handler may replace itself
    h(sig);
}

} // namespace

void catch_termination_signals()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    EventLoop::current().add_notifier(g_pipe[0], POLLIN, [](short) { on_pipe_ready(); });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

void end_on_broken_pipe()
{
    catch_termination_signals();
    if (g_pipe[0] < 0)
        return;
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

void set_termination_handler(std::function<void(int signal)> fn) { handler() = std::move(fn); }

} // namespace win16
