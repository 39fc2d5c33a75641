// The event pump that every wait of a program runs: GetMessage, PeekMessage, modal loops and
// synchronous DDE waits all come down to EventLoop::pump. File-descriptor notifiers, timers and
// deferred calls register here; nothing else in a program polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace win16 {

class EventLoop final {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    enum class Mode {
        WaitForEvents, // block until at least one event was handled (or the timeout ran out)
        DontWait,      // handle what is ready now and return
    };

    // The loop of the calling thread (a Windows program has one queue on its one thread).
    static EventLoop& current();

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Calls `on_ready(revents)` whenever poll() reports one of `events` on `fd`.
    Id add_notifier(int fd, short events, std::function<void(short revents)> on_ready);
    void set_notifier_events(Id id, short events);
    void remove_notifier(Id id);

    // A timer fires first after `interval`, then every `interval` when repeating.
    Id add_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> on_timeout);
    void remove_timer(Id id);

    // Runs `fn` at the next pump, outside the caller's stack frame. Safe from any thread.
    void defer(std::function<void()> fn);

    // Runs `fn` once at the end of this turn: just before the pump next polls (whether it waits
    // or not), when a pump returns, and when the loop is destroyed. Where a writer that gathers
    // what one turn produced sends it in one go. Only from the loop's own thread.
    void at_turn_end(std::function<void()> fn);

    // Handles ready events. WaitForEvents blocks until something was handled or `timeout`
    // (when given) passed. Returns the number of events handled.
    int pump(Mode mode, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // A short wait for the next event: what PeekMessage does when it finds nothing, so that a
    // polling loop sleeps instead of spinning. A thread that has used kWorkBetweenYields of CPU
    // since its last yield is busy with work of its own: it only handles what is ready and goes
    // back to that work at once.
    int yield_slice();

    // Wakes a pump blocked in poll(); safe from any thread and from signal handlers.
    void wake();

    // Nesting depth of pump() on this thread (modal loops pump inside handlers).
    int depth() const { return m_depth; }

    static constexpr std::chrono::milliseconds kYieldSlice{20};
    static constexpr std::chrono::microseconds kWorkBetweenYields{1000};

private:
    struct Notifier {
        int fd = -1;
        short events = 0;
        std::function<void(short)> on_ready;
    };
    struct Timer {
        Clock::time_point due;
        std::chrono::milliseconds interval{0};
        bool repeating = false;
        std::function<void()> on_timeout;
    };

    int run_deferred();
    void end_turn();
    int run_due_timers();
    std::optional<Clock::time_point> next_due() const;

    std::map<Id, Notifier> m_notifiers;
    std::map<Id, Timer> m_timers;
    Id m_next_id = 1;
    int m_wake_fd = -1;
    int m_depth = 0;
    std::chrono::nanoseconds m_cpu_at_last_yield{0};
    struct Deferred;
    std::unique_ptr<Deferred> m_deferred;
    std::vector<std::function<void()>> m_turn_end;
    std::vector<std::function<void()>> m_turn_end_running; // kept for its capacity
    bool m_ending_turn = false;
    struct PollSet;
    std::vector<std::unique_ptr<PollSet>> m_poll_sets; // by nesting depth, each where it stays
};

} // namespace win16
