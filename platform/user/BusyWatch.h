// Whether the program takes its messages. Windows showed the hourglass over a program that had
// not taken one for a while; here the queue marks when program code took over from it, and a
// watcher thread tells the backend once that has lasted more than half a second, and again when
// the program is back in its queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace win16::user {

// The queue's side, touched on the program's thread at every message it takes and every wait.
class QueueActivity final {
public:
    // The program took a message (or looked for one): its own code runs from now.
    void took_message() { m_since.store(now(), std::memory_order_relaxed); }
    // It waits for messages, and is not busy however long that lasts...
    void wait_begins() { m_since.store(0); }
    // ... until the wait ends.
    void wait_ends();

private:
    friend class BusyWatch;
    static int64_t now();
    std::atomic<int64_t> m_since{0}; // steady-clock nanoseconds; 0 while waiting
    std::atomic<bool> m_parked{false}; // the watcher sleeps until the wait ends
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

class BusyWatch final {
public:
    static constexpr std::chrono::milliseconds kBusyAfter{500};

    // `show(true)` once the program has been out of its queue for kBusyAfter, `show(false)` when
    // it is back; both on the watcher's thread.
    BusyWatch(QueueActivity& activity, std::function<void(bool busy)> show);
    ~BusyWatch() { stop(); }
    BusyWatch(const BusyWatch&) = delete;
    BusyWatch& operator=(const BusyWatch&) = delete;

    // Ends the watcher (before what `show` draws on goes away).
    void stop();

private:
    void run();
    QueueActivity& m_activity;
    std::function<void(bool)> m_show;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace win16::user
