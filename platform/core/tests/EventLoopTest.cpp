#include "win16/core/EventLoop.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace std::chrono_literals;
using win16::EventLoop;

TEST(EventLoop, NotifierTimerAndDeferredCallsRunInsidePump)
{
    EventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    auto id = loop.add_notifier(fds[0], POLLIN, [&](short) {
        char c;
        if (read(fds[0], &c, 1) == 1)
            got += c;
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(got, "");                         // nothing runs outside the pump
    EXPECT_EQ(loop.pump(EventLoop::Mode::DontWait), 1);
    EXPECT_EQ(got, "x");

    int fired = 0;
    loop.add_timer(30ms, false, [&] { ++fired; });
    auto start = EventLoop::Clock::now();
    loop.pump(EventLoop::Mode::WaitForEvents);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(EventLoop::Clock::now() - start, 29ms);

    bool deferred = false;
    loop.defer([&] { deferred = true; });
    EXPECT_EQ(loop.pump(EventLoop::Mode::DontWait), 1);
    EXPECT_TRUE(deferred);

    loop.remove_notifier(id);
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_EQ(loop.pump(EventLoop::Mode::DontWait), 0);
    EXPECT_EQ(got, "x");
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, RepeatingTimerCanRemoveItselfAndHandlersMayPumpAgain)
{
    EventLoop loop;
    int ticks = 0;
    EventLoop::Id id = 0;
    id = loop.add_timer(5ms, true, [&] {
        if (++ticks == 3)
            loop.remove_timer(id);
    });
    int nested_seen = 0;
    loop.add_timer(1ms, false, [&] {
        // A modal loop pumps from inside a handler.
        loop.pump(EventLoop::Mode::DontWait);
        nested_seen = loop.depth();
    });
    for (int i = 0; i < 20 && ticks < 3; ++i)
        loop.pump(EventLoop::Mode::WaitForEvents, 100ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(nested_seen, 1);
    EXPECT_EQ(loop.pump(EventLoop::Mode::WaitForEvents, 30ms), 0); // removed: never fires again
}

TEST(EventLoop, WaitWithTimeoutReturnsAndWakeFromAnotherThreadEndsTheWait)
{
    EventLoop loop;
    auto start = EventLoop::Clock::now();
    EXPECT_EQ(loop.pump(EventLoop::Mode::WaitForEvents, 40ms), 0);
    EXPECT_GE(EventLoop::Clock::now() - start, 39ms);

    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        loop.wake();
    });
    EXPECT_EQ(loop.pump(EventLoop::Mode::WaitForEvents, 10s), 1);
    other.join();
}

// A program that polls (PeekMessage in a loop) while it waits for a timer sleeps in its yields:
// each idle one waits a whole slice or until the timer, so a handful see the wait through where
// a spinning loop would go round thousands of times. Counted, not timed: a loaded machine only
// makes the count smaller.
TEST(EventLoop, PollingWithYieldSlicesSleepsInsteadOfSpinning)
{
    EventLoop loop;
    constexpr auto kWait = 3 * EventLoop::kYieldSlice;
    bool fired = false;
    loop.add_timer(kWait, false, [&] { fired = true; });
    int polls = 0;
    while (!fired && polls < 10000000) {
        loop.yield_slice();
        ++polls;
    }
    EXPECT_TRUE(fired);
    // One yield that does not wait (the thread has been busy before it), then a slice each.
    EXPECT_LE(polls, 1 + kWait / EventLoop::kYieldSlice);
}

// A yield right after another waits for the next event; a yield after a burst of work only
// handles what is ready, so a program with work to do is not held up by its polls.
TEST(EventLoop, YieldWaitsOnlyWhenTheThreadDidNoWorkSinceTheLastOne)
{
    auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    EventLoop loop;
    int fired = 0;
    loop.yield_slice();
    loop.add_timer(5ms, false, [&] { ++fired; });
    EXPECT_EQ(loop.yield_slice(), 1); // idle: the slice waited and the timer fired in it
    EXPECT_EQ(fired, 1);

    auto start = cpu();
    volatile unsigned sink = 0;
    while (cpu() - start < 3 * EventLoop::kWorkBetweenYields)
        sink = sink + 1;
    loop.add_timer(15ms, false, [&] { ++fired; });
    EXPECT_EQ(loop.yield_slice(), 0); // busy: back at once, the timer not yet due
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.yield_slice(), 1); // idle again: waits for it
    EXPECT_EQ(fired, 2);
}

TEST(EventLoop, TurnEndCallsRunOnceBeforeThePumpWaitsAndWhenItReturns)
{
    EventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int read_bytes = 0;
    auto first = loop.add_notifier(fds[0], POLLIN, [&](short) {
        char c;
        if (read(fds[0], &c, 1) == 1)
            ++read_bytes;
    });
    // What the turn wrote is there for the poll that follows: the wait ends on it at once
    // instead of running out its time.
    int ran = 0;
    loop.at_turn_end([&] {
        ++ran;
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    });
    EXPECT_EQ(ran, 0); // not before the turn ends
    EXPECT_GE(loop.pump(EventLoop::Mode::WaitForEvents, 10s), 1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(read_bytes, 1);
    EXPECT_EQ(loop.pump(EventLoop::Mode::DontWait), 0);
    EXPECT_EQ(ran, 1); // once
    loop.remove_notifier(first);

    // Written by a handler inside the pump: out by the time the pump returns, and a call that
    // queues another (as a failed write that closes a channel may) has it run too.
    int second = 0;
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    auto id = loop.add_notifier(fds[0], POLLIN, [&](short) {
        char c;
        [[maybe_unused]] ssize_t n = read(fds[0], &c, 1);
        loop.at_turn_end([&] { loop.at_turn_end([&] { ++second; }); });
    });
    loop.pump(EventLoop::Mode::DontWait);
    EXPECT_EQ(second, 1);
    loop.remove_notifier(id);

    // And when the loop ends, what the last turn wrote still goes.
    {
        EventLoop last;
        last.at_turn_end([&] { ++second; });
    }
    EXPECT_EQ(second, 2);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, ACallThatPumpsLetsTheCallsDeferredAfterItRunInside)
{
    // As a box shown from one deferred call (its modal loop pumps) must not hold up the calls
    // queued after it until someone answers the box.
    EventLoop loop;
    std::vector<std::string> order;
    loop.defer([&] {
        order.push_back("box up");
        for (int i = 0; i < 10 && order.size() < 3; ++i)
            loop.pump(EventLoop::Mode::WaitForEvents, 100ms);
        order.push_back("box answered");
    });
    loop.defer([&] { order.push_back("second"); });
    loop.defer([&] {
        order.push_back("third");
        loop.defer([&] { order.push_back("queued by the third"); });
    });
    loop.pump(EventLoop::Mode::DontWait);
    loop.pump(EventLoop::Mode::DontWait);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "box up");
    EXPECT_EQ(order[1], "second");
    EXPECT_EQ(order[2], "third");
    EXPECT_NE(std::find(order.begin(), order.end(), "queued by the third"), order.end());
    EXPECT_GT(std::find(order.begin(), order.end(), "box answered") - order.begin(), 2);
}
