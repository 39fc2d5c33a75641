/*
 * Runs framed channels over real pipes inside one process, turning the event loop by hand. One
 * test joins two channels crosswise; the others keep the far ends as plain descriptors, to read
 * the bytes sent or to feed in bytes of their own. Callbacks are set before start() and report
 * through local variables that the pumping helper polls. A channel closes the two descriptors it
 * was given, so the single-channel tests close just the other two.
 */
#include "StreamChannel.h"

#include "LinkWire.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace win16;
using namespace win16::net;

namespace {

// In each pair, index 0 is the read end and 1 the write end. There is no destructor, so closing is
// up to the tests.
struct Pipes {
    int a_to_b[2];
    int b_to_a[2];
    Pipes()
    {
        EXPECT_EQ(pipe(a_to_b), 0);
        EXPECT_EQ(pipe(b_to_a), 0);
    }
};

// Gives up after 200 turns of at most 10 ms each, about two seconds, and returns nothing, so
// callers check the condition again themselves.
void pump_until(const std::function<bool()>& done)
{
    for (int i = 0; i < 200 && !done(); ++i)
        EventLoop::current().pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(10));
}

TEST(StreamChannel, FramesCrossAPipePairInOrderAndLargeOnesWhole)
{
    Pipes p;
    auto a = StreamChannel::create(p.b_to_a[0], p.a_to_b[1], kMaxLinkFrame);
    auto b = StreamChannel::create(p.a_to_b[0], p.b_to_a[1], kMaxLinkFrame);
    std::vector<std::string> got;
    b->on_frame = [&](const char* data, size_t n) {
        got.emplace_back(data, n);
        // True keeps the channel open; the rejected case further down returns false and expects it
        // to close.
        return true;
    };
    a->start();
    b->start();
    // Far more than a pipe holds by default, so the frame has to cross in pieces over several
    // turns. The odd byte shows up pieces joined in the wrong place.
    std::string big(3 * 1024 * 1024, 'x');
    big[12345] = 'y';
    a->send(ddeml::Writer(1).raw("one", 3).take());
    a->send(ddeml::Writer(2).raw(big.data(), big.size()).take());
    a->send(ddeml::Writer(3).take());
    pump_until([&] { return got.size() == 3; });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string("\x01one"));
    // One byte more than the payload, for the number given to Writer, which leads the frame.
    EXPECT_EQ(got[1].size(), big.size() + 1);
    EXPECT_EQ(got[1].substr(1), big);
    EXPECT_EQ(got[2], std::string("\x03"));
}

// Frames wait for the end of the pump's turn to go out together; a channel closed (or dropped)
// in that turn still sends them.
TEST(StreamChannel, WhatOneTurnSentGoesOutEvenWhenTheChannelClosesInIt)
{
    for (bool destroy : {false, true}) {
        Pipes p;
        auto a = StreamChannel::create(p.b_to_a[0], p.a_to_b[1], kMaxLinkFrame);
        a->start();
        std::string expected;
        for (uint8_t i = 1; i <= 50; ++i) {
            std::string frame = ddeml::Writer(i).u32(i).take();
            expected += frame;
            ASSERT_TRUE(a->send(frame));
        }
        if (destroy)
            a.reset();
        else
            a->close();
        std::string got;
        char buf[4096];
        // The read ends only once the channel has closed its write end; otherwise it would block.
        // The loop is not pumped here, so closing or destroying must itself write out what was
        // queued.
        for (ssize_t n; (n = read(p.a_to_b[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(got, expected) << (destroy ? "destroyed" : "closed");
        close(p.a_to_b[0]);
        close(p.b_to_a[1]);
    }
}

TEST(StreamChannel, AnOversizedOrRejectedFrameOrTheEndOfInputCloses)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool reject;
    };
    // Only the four length bytes are sent, one over the limit, so the channel must refuse on the
    // length without waiting for a body.
    uint32_t huge = kMaxLinkFrame + 1;
    std::string oversized(reinterpret_cast<const char*>(&huge), 4);
    const Case cases[] = {
        {"oversized", oversized, false},
        {"empty frame", std::string(4, '\0'), false},
        {"rejected", ddeml::Writer(9).take(), true},
        {"end of input", "", false},
    };
    for (const auto& c : cases) {
        Pipes p;
        auto b = StreamChannel::create(p.a_to_b[0], p.b_to_a[1], kMaxLinkFrame);
        bool closed = false;
        b->on_frame = [&](const char*, size_t) { return !c.reject; };
        b->on_close = [&] { closed = true; };
        b->start();
        // A row without bytes closes the write end instead, and the -1 keeps the cleanup from
        // closing that descriptor twice.
        if (!c.bytes.empty())
            ASSERT_EQ(write(p.a_to_b[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        else
            close(p.a_to_b[1]), p.a_to_b[1] = -1;
        pump_until([&] { return closed; });
        EXPECT_TRUE(closed) << c.what;
        EXPECT_FALSE(b->is_open()) << c.what;
        for (int fd : {p.a_to_b[1], p.b_to_a[0]})
            if (fd >= 0)
                close(fd);
    }
}

} // namespace
