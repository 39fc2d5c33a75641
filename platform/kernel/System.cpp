// GetTickCount, GetWinFlags and Yield.
#include <windows.h>

#include "win16/core/EventLoop.h"
#include "win16/vmm/Machine.h"

#include <sched.h>
#include <time.h>

extern "C" DWORD GetTickCount(void)
{
    // Milliseconds since the host started, as Windows counts them since it started: 32 bits,
    // wrapping after 49.7 days.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (DWORD)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

extern "C" DWORD GetWinFlags(void)
{
    DWORD flags = WF_PMODE | WF_CPU386;
    flags |= win16::vmm::Machine::current().enhanced() ? WF_ENHANCED : WF_STANDARD;
    return flags;
}

extern "C" void Yield(void)
{
    // Lets what is ready run, then gives the processor up for a moment; never waits for events,
    // so a loop that yields after each step keeps its pace.
    win16::EventLoop::current().pump(win16::EventLoop::Mode::DontWait);
    sched_yield();
}
