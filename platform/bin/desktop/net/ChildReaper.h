// The ssh processes of links that have ended, waited for without holding up the desktop's loop:
// each is first left to go by itself (its input has ended), then told to (SIGTERM), then made to
// (SIGKILL), one that was stopped included. What is still there when the reaper goes is ended
// and waited for at once.
#pragma once

#include "win16/core/EventLoop.h"

#include <chrono>
#include <sys/types.h>
#include <vector>

namespace win16::net {

class ChildReaper final {
public:
    ChildReaper();
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    void reap(pid_t pid);
    size_t waiting() const { return m_children.size(); }

    static constexpr std::chrono::milliseconds kTermAfter{200};
    static constexpr std::chrono::milliseconds kKillAfter{1000};
    static constexpr std::chrono::milliseconds kCheckEvery{20};

private:
    struct Child {
        pid_t pid = -1;
        EventLoop::Clock::time_point since;
        bool told = false;
        bool killed = false;
    };
    void check();

    EventLoop& m_loop;
    std::vector<Child> m_children;
    EventLoop::Id m_timer = 0;
};

} // namespace win16::net
