#include "Faults.h"

#include "win16/vmm/Machine.h"
#include "win16/vmm/Residency.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <ucontext.h>

namespace win16::vmm {

namespace {

constexpr uint64_t kMirrorSpan = uint64_t(1) << 32;
constexpr int kMaxMachines = 16;

// Read by the handlers, so plain atomics and no locks.
std::atomic<Machine*> g_machines[kMaxMachines];
struct sigaction g_previous_segv;

Machine* machine_of(const void* p, uint32_t& linear)
{
    auto* at = static_cast<const uint8_t*>(p);
    for (auto& slot : g_machines) {
        Machine* m = slot.load(std::memory_order_acquire);
        if (!m)
            continue;
        const uint8_t* base = m->mirror_base();
        if (at >= base && uint64_t(at - base) < kMirrorSpan) {
            linear = uint32_t(at - base);
            return m;
        }
    }
    return nullptr;
}

// Whether the faulting access was a store: the page-fault error code's bit 1.
bool is_write(void* context)
{
#if defined(__x86_64__)
    return (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)context;
    return true;
#endif
}

void forward(int sig, siginfo_t* info, void* context)
{
    const struct sigaction& previous = g_previous_segv;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // Returning runs the access again, which now ends the program as it would have without us.
    ::signal(sig, SIG_DFL);
}

void on_segv(int sig, siginfo_t* info, void* context)
{
    int saved = errno;
    uint32_t linear = 0;
    if (Machine* m = machine_of(info->si_addr, linear)) {
        bool served = false;
        try {
            served = m->serve_fault(linear, is_write(context));
        } catch (...) {
        }
        errno = saved;
        if (served)
            return;
    }
    errno = saved;
    forward(sig, info, context);
}

void on_shootdown(int, siginfo_t*, void*)
{
    int saved = errno;
    for (auto& slot : g_machines)
        if (Machine* m = slot.load(std::memory_order_acquire))
            m->serve_shootdown();
    errno = saved;
}

void install()
{
    struct sigaction segv {};
    segv.sa_sigaction = on_segv;
    segv.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&segv.sa_mask); // the shootdown may arrive while a fault waits for the lock
    ::sigaction(SIGSEGV, &segv, &g_previous_segv);

    struct sigaction down {};
    down.sa_sigaction = on_shootdown;
    down.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&down.sa_mask);
    ::sigaction(shootdown_signal(), &down, nullptr);
}

} // namespace

int shootdown_signal()
{
    return SIGRTMIN + 3;
}

void register_machine(Machine* machine)
{
    static std::once_flag once;
    std::call_once(once, install);
    for (auto& slot : g_machines) {
        Machine* expected = nullptr;
        if (slot.compare_exchange_strong(expected, machine))
            return;
    }
}

void unregister_machine(Machine* machine)
{
    for (auto& slot : g_machines) {
        Machine* expected = machine;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

bool make_host_range_resident(const void* p, size_t size, bool for_writing)
{
    uint32_t linear = 0;
    Machine* m = p && size ? machine_of(p, linear) : nullptr;
    if (!m)
        return true;
    uint64_t end = std::min<uint64_t>(uint64_t(linear) + size, kMirrorSpan);
    return m->make_resident(linear, uint32_t(end - linear), for_writing);
}

} // namespace win16::vmm
