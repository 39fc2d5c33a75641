// Frames on a channel: order, descriptors, and what a bad peer costs (its channel, nothing more).
#include "win16/ddeml/Channel.h"
#include "win16/ddeml/Wire.h"

#include "Support.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using namespace ddetest;
using win16::ddeml::Channel;
using win16::ddeml::Reader;
using win16::ddeml::Writer;

namespace {

TEST(Reader, MissingOrLeftOverBytesMakeAFrameIncomplete)
{
    std::string frame = Writer(7).u32(5).str("abc").take();
    const char* payload = frame.data() + 5;
    size_t size = frame.size() - 5;
    {
        Reader in(payload, size);
        EXPECT_EQ(in.u32(), 5u);
        EXPECT_EQ(in.str(), "abc");
        EXPECT_TRUE(in.complete());
    }
    {
        Reader in(payload, size - 1); // truncated string
        in.u32();
        EXPECT_EQ(in.str(), "");
        EXPECT_FALSE(in.ok());
    }
    {
        Reader in(payload, size);
        in.u32(); // the string is never read: left over
        EXPECT_FALSE(in.complete());
    }
    {
        std::string huge = Writer(7).u32(0xFFFFFFF0u).take(); // a length far beyond the frame
        Reader in(huge.data() + 5, huge.size() - 5);
        EXPECT_EQ(in.str(), "");
        EXPECT_FALSE(in.ok());
    }
    {
        Reader in(payload, size);
        in.u32();
        EXPECT_EQ(in.str(2), ""); // longer than the caller allows
        EXPECT_FALSE(in.ok());
    }
}

struct Pair {
    std::shared_ptr<Channel> a, b;
    std::vector<std::string> got;
    bool closed = false;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = Channel::create(fds[0]);
        b = Channel::create(fds[1]);
        b->on_frame = [this](const char* p, size_t n) {
            got.emplace_back(p, n);
            return p[0] != 'X'; // 'X' plays a frame the handler finds malformed
        };
        b->on_close = [this] { closed = true; };
        a->start();
        b->start();
    }
};

TEST(Channel, FramesArriveInOrderWithTheirDescriptor)
{
    Pair pair;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::string big(3 * 1024 * 1024, 'z'); // more than a socket buffer: written as it drains
    ASSERT_TRUE(pair.a->send(Writer('A').take()));
    ASSERT_TRUE(pair.a->send(Writer('B').raw(big.data(), big.size()).take(), pipefd[1]));
    ASSERT_TRUE(pair.a->send(Writer('C').take()));
    close(pipefd[1]);
    ASSERT_TRUE(pump_until([&] { return pair.got.size() == 3; }));
    EXPECT_EQ(pair.got[0], "A");
    EXPECT_EQ(pair.got[1].size(), big.size() + 1);
    EXPECT_EQ(pair.got[2], "C");
    int passed = pair.b->take_fd();
    ASSERT_GE(passed, 0);
    EXPECT_EQ(write(passed, "!", 1), 1); // the pipe's write end came across
    char c = 0;
    EXPECT_EQ(read(pipefd[0], &c, 1), 1);
    EXPECT_EQ(c, '!');
    close(passed);
    close(pipefd[0]);
    EXPECT_EQ(pair.b->take_fd(), -1);
    EXPECT_FALSE(pair.closed);
}

// A window: the reader takes no byte beyond it, goes on as it widens, and reads what a peer that
// hung up left to the end (its frames and the end both arrive, window or not).
TEST(Channel, AWindowedChannelReadsAsFarAsItsWindowAndAHungUpPeerToTheEnd)
{
    Pair pair;
    std::string one = Writer('A').str("12345").take(); // 14 bytes with its length
    pair.b->limit_reading(one.size() + 3);              // a frame and part of the next
    for (char kind : {'A', 'B', 'C', 'D'})
        ASSERT_TRUE(pair.a->send(Writer(kind).str("12345").take()));
    ASSERT_TRUE(pump_until([&] { return pair.got.size() == 1; }));
    EXPECT_FALSE(pump_until([&] { return pair.got.size() > 1; }, 200ms));
    EXPECT_EQ(pair.b->bytes_read(), one.size() + 3);
    EXPECT_EQ(pair.a->bytes_written(), 4 * one.size());

    pair.b->widen_reading(one.size());
    ASSERT_TRUE(pump_until([&] { return pair.got.size() == 2; }));
    EXPECT_FALSE(pump_until([&] { return pair.got.size() > 2; }, 200ms));
    EXPECT_EQ(pair.b->bytes_read(), 2 * one.size() + 3);

    pair.a->close();
    ASSERT_TRUE(pump_until([&] { return pair.closed; }));
    ASSERT_EQ(pair.got.size(), 4u);
    EXPECT_EQ(pair.got[3][0], 'D');
}

TEST(Channel, ABadFrameClosesThatChannelOnly)
{
    Pair oversize, truncated, rejected, healthy;

    // A length beyond the limit: closed without waiting for the bytes.
    uint32_t too_long = win16::ddeml::kMaxFrame + 1;
    ASSERT_EQ(write(oversize.a->fd(), &too_long, 4), 4);
    // A frame cut short by the peer's end.
    std::string frame = Writer('A').str("some text").take();
    ASSERT_EQ(write(truncated.a->fd(), frame.data(), frame.size() - 3), (ssize_t)frame.size() - 3);
    truncated.a->close();
    // A frame the handler refuses.
    rejected.a->send(Writer('X').take());

    ASSERT_TRUE(pump_until([&] { return oversize.closed && truncated.closed && rejected.closed; }));
    EXPECT_TRUE(oversize.got.empty());
    EXPECT_TRUE(truncated.got.empty());
    EXPECT_EQ(rejected.got.size(), 1u);
    EXPECT_FALSE(oversize.b->is_open());

    healthy.a->send(Writer('A').take());
    ASSERT_TRUE(pump_until([&] { return healthy.got.size() == 1; }));
    EXPECT_FALSE(healthy.closed);
}

// A packet socket keeps each write apart, so its reader sees how many writes a burst took.
struct CountedWrites {
    std::shared_ptr<Channel> channel;
    int reader = -1;
    CountedWrites()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        channel = Channel::create(fds[0]);
        channel->start();
        reader = fds[1];
    }
    ~CountedWrites() { close(reader); }
    // The writes that have arrived, each as it was written.
    std::vector<std::string> writes()
    {
        std::vector<std::string> got;
        std::string buf(256 * 1024, '\0');
        for (;;) {
            ssize_t n = recv(reader, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0)
                return got;
            got.emplace_back(buf.data(), static_cast<size_t>(n));
        }
    }
};

// The frames, in order, that the bytes of some writes hold.
std::vector<std::string> frames_in(const std::vector<std::string>& writes)
{
    std::string all;
    for (const auto& w : writes)
        all += w;
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 4 <= all.size()) {
        uint32_t size;
        std::memcpy(&size, all.data() + at, 4);
        if (at + 4 + size > all.size())
            break;
        frames.emplace_back(all.data() + at + 4, size);
        at += 4 + size;
    }
    EXPECT_EQ(at, all.size());
    return frames;
}

TEST(Channel, TheFramesOfOneTurnGoOutInOneWriteBeforeThePumpWaits)
{
    CountedWrites pair;
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back(Writer('N').str("C:\\DOCS\\FILE" + std::to_string(i) + ".TXT").take().substr(4));
        ASSERT_TRUE(pair.channel->send(Writer('N').str("C:\\DOCS\\FILE" + std::to_string(i) + ".TXT").take()));
    }
    EXPECT_TRUE(pair.writes().empty()); // gathered while the turn lasts
    win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
    auto writes = pair.writes();
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(frames_in(writes), sent); // each frame still whole and in order

    // A burst larger than the bound starts going out while it is written.
    std::string name(1000, 'n');
    size_t frames = 2 * Channel::kFlushAt / name.size();
    for (size_t i = 0; i < frames; ++i)
        ASSERT_TRUE(pair.channel->send(Writer('N').str(name).take()));
    auto early = pair.writes();
    EXPECT_GE(early.size(), 1u);
    EXPECT_LE(early.size(), 2u);
    win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
    auto rest = pair.writes();
    EXPECT_LE(rest.size(), 1u);
    early.insert(early.end(), rest.begin(), rest.end());
    EXPECT_EQ(frames_in(early).size(), frames);
}

TEST(Channel, WhatATurnWroteStillGoesWhenTheChannelIsClosedOrDestroyed)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        CountedWrites pair;
        ASSERT_TRUE(pair.channel->send(Writer('A').take()));
        ASSERT_TRUE(pair.channel->send(Writer('B').str("last words").take()));
        if (destroy)
            pair.channel.reset();
        else
            pair.channel->close();
        auto frames = frames_in(pair.writes());
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], "A");
        char end;
        EXPECT_EQ(recv(pair.reader, &end, 1, MSG_DONTWAIT), 0); // and then the end
    }
}

} // namespace
