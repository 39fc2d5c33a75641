// Frames on a channel: order, descriptors, and what a bad peer costs (its channel, nothing more).
#include "win16/ddeml/Channel.h"
#include "win16/ddeml/Wire.h"

#include "Support.h"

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

} // namespace
