#include "win16/core/EventLoop.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace win16 {

struct EventLoop::Deferred {
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
    std::atomic<bool> any{false}; // read without the lock: a call deferred meanwhile also wakes the poll
    std::thread::id owner = std::this_thread::get_id(); // the loop's thread (made in current())
};

// What one pump polls; each nesting depth keeps its own, reused from call to call.
struct EventLoop::PollSet {
    std::vector<pollfd> fds;
    std::vector<Id> ids;
};

EventLoop& EventLoop::current()
{
    thread_local EventLoop loop;
    return loop;
}

EventLoop::EventLoop()
    : m_wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , m_deferred(std::make_unique<Deferred>())
{
}

EventLoop::~EventLoop()
{
    end_turn(); // what was written last still goes out
    if (m_wake_fd >= 0)
        close(m_wake_fd);
}

EventLoop::Id EventLoop::add_notifier(int fd, short events, std::function<void(short)> on_ready)
{
    Id id = m_next_id++;
    m_notifiers[id] = Notifier{fd, events, std::move(on_ready)};
    return id;
}

void EventLoop::set_notifier_events(Id id, short events)
{
    if (auto it = m_notifiers.find(id); it != m_notifiers.end())
        it->second.events = events;
}

void EventLoop::remove_notifier(Id id) { m_notifiers.erase(id); }

EventLoop::Id EventLoop::add_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> on_timeout)
{
    Id id = m_next_id++;
    m_timers[id] = Timer{Clock::now() + interval, interval, repeating, std::move(on_timeout)};
    return id;
}

void EventLoop::remove_timer(Id id) { m_timers.erase(id); }

void EventLoop::defer(std::function<void()> fn)
{
    {
        std::lock_guard lock(m_deferred->mutex);
        m_deferred->calls.push_back(std::move(fn));
        m_deferred->any.store(true, std::memory_order_relaxed);
    }
    // From a handler of this loop the pump runs it before it next waits: no need to wake it.
    if (m_depth > 0 && std::this_thread::get_id() == m_deferred->owner)
        return;
    wake();
}

void EventLoop::at_turn_end(std::function<void()> fn) { m_turn_end.push_back(std::move(fn)); }

void EventLoop::end_turn()
{
    // A call may queue more (a flush that fails closes a channel, whose owner may write to
    // another): run until none is left. One that pumps meanwhile leaves the rest to this loop.
    if (m_ending_turn)
        return;
    m_ending_turn = true;
    while (!m_turn_end.empty()) {
        m_turn_end_running.swap(m_turn_end);
        for (auto& fn : m_turn_end_running)
            fn();
        m_turn_end_running.clear();
    }
    m_ending_turn = false;
}

void EventLoop::wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wake_fd, &one, sizeof one);
}

namespace {

std::chrono::nanoseconds thread_cpu_time()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace

int EventLoop::yield_slice()
{
    // CPU time, not wall time: a thread that was merely descheduled between two polls did no
    // work and still yields.
    bool worked = thread_cpu_time() - m_cpu_at_last_yield >= kWorkBetweenYields;
    int handled = worked ? pump(Mode::DontWait) : pump(Mode::WaitForEvents, kYieldSlice);
    m_cpu_at_last_yield = thread_cpu_time();
    return handled;
}

int EventLoop::run_deferred()
{
    if (!m_deferred->any.load(std::memory_order_relaxed))
        return 0;
    // The calls queued so far (not those they queue), one at a time: a call that pumps, as a
    // box's modal loop does, runs the ones after it inside, as Windows delivers posted messages
    // to a modal loop, instead of holding them until it returns.
    size_t count = 0;
    {
        std::lock_guard lock(m_deferred->mutex);
        count = m_deferred->calls.size();
    }
    int ran = 0;
    for (; static_cast<size_t>(ran) < count; ++ran) {
        std::function<void()> call;
        {
            std::lock_guard lock(m_deferred->mutex);
            if (m_deferred->calls.empty())
                break;
            call = std::move(m_deferred->calls.front());
            m_deferred->calls.pop_front();
            m_deferred->any.store(!m_deferred->calls.empty(), std::memory_order_relaxed);
        }
        call();
    }
    return ran;
}

std::optional<EventLoop::Clock::time_point> EventLoop::next_due() const
{
    std::optional<Clock::time_point> due;
    for (const auto& [id, timer] : m_timers)
        if (!due || timer.due < *due)
            due = timer.due;
    return due;
}

int EventLoop::run_due_timers()
{
    // Collect first: a handler may add or remove timers, or pump again.
    auto now = Clock::now();
    std::vector<Id> due;
    for (const auto& [id, timer] : m_timers)
        if (timer.due <= now)
            due.push_back(id);
    int handled = 0;
    for (Id id : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue;
        auto callback = it->second.on_timeout;
        if (it->second.repeating)
            it->second.due = now + it->second.interval;
        else
            m_timers.erase(it);
        callback();
        ++handled;
    }
    return handled;
}

int EventLoop::pump(Mode mode, std::optional<std::chrono::milliseconds> timeout)
{
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(m_depth);
    struct TurnGuard {
        EventLoop& loop;
        ~TurnGuard() { loop.end_turn(); }
    } turn{*this};

    auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    int handled = 0;
    for (;;) {
        handled += run_deferred();
        handled += run_due_timers();
        // What this turn wrote goes out before the wait; it may change what is polled, and a
        // channel it closes may defer a call, which then runs first.
        end_turn();

        int wait_ms = 0;
        if (mode == Mode::WaitForEvents && handled == 0 && !m_deferred->any.load(std::memory_order_relaxed)) {
            auto until = next_due();
            if (deadline && (!until || *deadline < *until))
                until = deadline;
            if (until) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
                wait_ms = left < 0 ? 0 : static_cast<int>(left);
            } else {
                wait_ms = -1;
            }
        }

        while (m_poll_sets.size() < static_cast<size_t>(m_depth))
            m_poll_sets.push_back(std::make_unique<PollSet>());
        auto& fds = m_poll_sets[static_cast<size_t>(m_depth) - 1]->fds;
        auto& ids = m_poll_sets[static_cast<size_t>(m_depth) - 1]->ids;
        fds.clear();
        ids.clear();
        fds.push_back({m_wake_fd, POLLIN, 0});
        ids.push_back(0);
        for (const auto& [id, n] : m_notifiers) {
            if (n.events == 0)
                continue;
            fds.push_back({n.fd, n.events, 0});
            ids.push_back(id);
        }
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR)
            return handled;
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] ssize_t n = read(m_wake_fd, &count, sizeof count);
                int calls = run_deferred();
                handled += calls > 0 ? calls : (handled == 0 ? 1 : 0); // a bare wake() ends the wait too
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                // The notifier may have gone while an earlier handler ran.
                auto it = m_notifiers.find(ids[i]);
                if (it == m_notifiers.end() || it->second.fd != fds[i].fd)
                    continue;
                auto callback = it->second.on_ready;
                callback(fds[i].revents);
                ++handled;
            }
        }
        handled += run_due_timers();

        if (mode == Mode::DontWait || handled > 0)
            return handled;
        if (deadline && Clock::now() >= *deadline)
            return handled;
    }
}

} // namespace win16
