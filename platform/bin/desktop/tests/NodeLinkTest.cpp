// The node link against an ssh of the test's own that starts the link and then answers nothing:
// a stalled link, as when ssh is stopped.
#include "ChildReaper.h"
#include "NodeLink.h"

#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using win16::EventLoop;

namespace {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = EventLoop::Clock::now() + limit;
    while (!done() && EventLoop::Clock::now() < deadline)
        EventLoop::current().pump(EventLoop::Mode::WaitForEvents, 20ms);
    return done();
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(NodeLink, AStalledLinkFailsAnOpenWithinTheCallersWaitAndEndsWithoutHoldingUpTheLoop)
{
    win16::testing::TempPrefix temp;
    // Says the link is ready, then neither answers nor leaves: its input's end and SIGTERM
    // are ignored, as by an ssh that is stopped.
    fs::path ssh = temp.path() / "stalled-ssh";
    std::ofstream(ssh) << "#!/bin/sh\ntrap '' TERM\nprintf '\\005\\000\\000\\000\\001\\001\\000\\000\\000'\n"
                          "exec sleep 60\n";
    ASSERT_EQ(chmod(ssh.c_str(), 0700), 0);
    fs::path log = temp.path() / "ssh-STALLED.log";

    win16::net::NodeSettings settings;
    settings.node = "STALLED";
    settings.destination = "stalled";
    settings.idle = 1s;
    win16::net::ChildReaper reaper;
    win16::net::NodeLink link(settings, ssh.string(), log, reaper);
    pid_t pid = link.ssh_pid();
    ASSERT_GT(pid, 0);
    bool ended = false, alive_at_end = false;
    link.on_end = [&] {
        ended = true;
        alive_at_end = kill(pid, 0) == 0;
    };

    bool answered = false;
    int opened_fd = 0;
    const char ctx[16] = {};
    link.open("Service", "Topic", false, ctx, 1500ms, [&](int fd, const std::string&, const std::string&) {
        answered = true;
        opened_fd = fd;
    });
    // Bounds well below the link's own time-out for an open: the caller's wait is what counts.
    ASSERT_LT(1500ms * 4, std::chrono::milliseconds(win16::net::NodeLink::kOpenTimeout));
    EXPECT_TRUE(pump_until([&] { return answered; }, 6s)) << "the open waited beyond the caller's wait";
    EXPECT_EQ(opened_fd, -1);
    EXPECT_NE(read_file(log).find("win16desk: the link to STALLED (ssh, pid " + std::to_string(pid) +
                                  ") has not answered within 1500 ms"),
              std::string::npos)
        << read_file(log);

    // Unused, the link ends by its idle time-out; ssh is still being seen to while the loop goes on.
    EXPECT_TRUE(pump_until([&] { return ended; }, 10s));
    EXPECT_TRUE(alive_at_end) << "the link waited for its ssh to die before it let the loop go on";
    EXPECT_TRUE(pump_until([&] { return reaper.waiting() == 0; }, 10s));
    EXPECT_NE(kill(pid, 0), 0) << "the stalled ssh was not ended";
}

} // namespace
