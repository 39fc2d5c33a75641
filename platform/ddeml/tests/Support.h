// Helpers of the DDEML tests: `dde serve` as a child, `dde` runs, and DDEML instances of the test
// process itself whose callbacks are std::functions.
#pragma once

#include "win16/core/EventLoop.h"
#include "win16/testing/TempPrefix.h"

#include <windows.h>
#include <ddeml.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ddetest {

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::RunResult;

inline std::unique_ptr<Child> serve(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"serve"};
    all.insert(all.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(win16::testing::program("dde"), all);
    EXPECT_TRUE(child->wait_for_output("ready\n", 10s)) << child->err();
    return child;
}

inline RunResult dde(const std::vector<std::string>& args, const std::string& input = "",
                     std::chrono::milliseconds timeout = 20s)
{
    return win16::testing::run(win16::testing::program("dde"), args, input, timeout);
}

// Pumps the test's own event loop until `done` or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        win16::EventLoop::current().pump(win16::EventLoop::Mode::WaitForEvents, 50ms);
    }
    return true;
}

// Whether a child has ended, leaving it to be reaped by its Child.
inline bool has_ended(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

using Handler = std::function<HDDEDATA(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD)>;

// A DDEML instance of this process. Up to four live at once; each has its own callback slot.
class Local final {
public:
    explicit Local(DWORD flags, Handler handler = {});
    ~Local();
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    DWORD id() const { return m_id; }
    Handler handler;
    HSZ hsz(const std::string& text);
    std::string text(HSZ hsz) const;

private:
    DWORD m_id = 0;
    int m_slot = -1;
    std::vector<HSZ> m_hszs;
};

std::string data_text(HDDEDATA data);

} // namespace ddetest
