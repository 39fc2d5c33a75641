// Channels that share one limit on what they hold: the one that would pass it is closed, the
// others go on, and what a channel held is given back when it closes or drains.
#include "Support.h"

#include "win16/ddeml/Channel.h"
#include "win16/ddeml/HeldBytes.h"
#include "win16/ddeml/Wire.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace ddetest;
using win16::ddeml::Channel;
using win16::ddeml::HeldBytes;

namespace {

// A channel reading from a raw peer socket that the test writes into.
struct Reading {
    int peer = -1;
    std::shared_ptr<Channel> channel;
    std::vector<size_t> frames;
    bool closed = false;
    explicit Reading(const std::shared_ptr<HeldBytes>& shared)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[0];
        channel = Channel::create(fds[1]);
        channel->on_frame = [this](const char*, size_t n) {
            frames.push_back(n);
            return true;
        };
        channel->on_close = [this] { closed = true; };
        channel->share_limit(shared);
        channel->start();
    }
    ~Reading() { close(peer); }
    // Writes `bytes` while the channel reads them (the socket holds less than that).
    bool write_all(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size() && !closed) {
            ssize_t n = send(peer, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (errno != EAGAIN)
                return false;
            win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
        }
        return done == bytes.size();
    }
};

// The start of a frame of `size` payload bytes, cut after `sent` of them.
std::string half_frame(uint32_t size, size_t sent)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &size, 4);
    bytes.append(sent, 'h');
    return bytes;
}

TEST(HeldBytes, TheChannelThatWouldPassTheSharedLimitIsClosedAlone)
{
    auto shared = std::make_shared<HeldBytes>(1024 * 1024);
    Reading modest(shared), greedy(shared);
    const uint32_t size = 512 * 1024;
    const size_t modest_part = 400 * 1024;
    ASSERT_TRUE(modest.write_all(half_frame(size, modest_part)));
    ASSERT_TRUE(pump_until([&] { return modest.channel->held() >= modest_part; }));
    EXPECT_FALSE(modest.closed);
    size_t modest_charge = shared->used();
    EXPECT_GT(modest_charge, 0u);
    EXPECT_LE(modest_charge, shared->limit());

    // The second one goes on sending until it has cost more than the limit leaves it.
    greedy.write_all(half_frame(4 * 1024 * 1024, 2 * 1024 * 1024));
    ASSERT_TRUE(pump_until([&] { return greedy.closed; }));
    EXPECT_TRUE(greedy.frames.empty());
    EXPECT_EQ(shared->used(), modest_charge); // the closed one gave back all it had taken

    // The first one completes its frame, which is handled, and holds nothing beyond its own share.
    ASSERT_TRUE(modest.write_all(std::string(size - modest_part, 't')));
    ASSERT_TRUE(pump_until([&] { return modest.frames.size() == 1; }));
    EXPECT_EQ(modest.frames[0], size);
    EXPECT_FALSE(modest.closed);
    EXPECT_EQ(shared->used(), 0u);
}

} // namespace
