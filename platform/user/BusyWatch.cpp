/*
 * Times how long program code has been away from its message queue and reports through `show` when
 * that gets too long and when it is over. The program's thread only stores a time stamp, 0 while
 * it waits; the watcher thread sleeps on the queue's condition variable and compares stamps.
 */
#include "BusyWatch.h"

namespace win16::user {

int64_t QueueActivity::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void QueueActivity::wait_ends()
{
    // The stamp is stored before m_parked is read, and the watcher sets m_parked before it reads
    // the stamp, so at least one of them sees the other. The mutex keeps the wake from falling
    // between the watcher's check and its sleep.
    m_since.store(now());
    if (m_parked.load()) {
        std::lock_guard lock(m_mutex);
        m_wake.notify_one();
    }
}

BusyWatch::BusyWatch(QueueActivity& activity, std::function<void(bool busy)> show)
    : m_activity(activity), m_show(std::move(show))
{
    m_thread = std::thread([this] { run(); });
}

void BusyWatch::stop()
{
    if (!m_thread.joinable())
        return;
    // A thread cannot join itself.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // The program ends from what `show` called (its display went away, say).
        m_stop = true;
        m_thread.detach();
        return;
    }
    {
        std::lock_guard lock(m_activity.m_mutex);
        m_stop = true;
        m_activity.m_wake.notify_all();
    }
    m_thread.join();
}

void BusyWatch::run()
{
    using std::chrono::nanoseconds;
    auto& a = m_activity;
    std::unique_lock lock(a.m_mutex);
    bool shown = false;
    int64_t shown_since = 0;
    while (!m_stop) {
        int64_t since = a.m_since.load();
        if (shown) {
            // Back in the queue once it took another message or waits.
            if (since != shown_since) {
                shown = false;
                lock.unlock();
                m_show(false);
                lock.lock();
                continue;
            }
            // took_message() wakes nobody, so a changed stamp is looked for every 100 ms.
            a.m_wake.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        if (since == 0) {
            // Waiting: nothing to watch until the wait ends (which wakes this thread).
            a.m_parked.store(true);
            a.m_wake.wait(lock, [&] { return m_stop || a.m_since.load() != 0; });
            a.m_parked.store(false);
            continue;
        }
        // A stamp 200 ms old leaves 300 ms to sleep; a newer stamp found then starts the count
        // again.
        int64_t left = since + nanoseconds(kBusyAfter).count() - QueueActivity::now();
        if (left > 0) {
            a.m_wake.wait_for(lock, nanoseconds(left));
            continue;
        }
        shown = true;
        shown_since = since;
        lock.unlock();
        m_show(true);
        lock.lock();
    }
}

} // namespace win16::user
