#include "Faults.h"

#include "win16/vmm/Machine.h"
#include "win16/vmm/Residency.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <ucontext.h>
#include <unistd.h>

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

// The instruction that faulted, to tell a fault served again and again from progress.
uintptr_t instruction_of(void* context)
{
#if defined(__x86_64__)
    return uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    return 0;
#endif
}

// A thread's last faults. An instruction that touches two pages (a string move, an access across
// a page boundary) faults on each in turn; when serving one always evicts the other, the same
// faults come back for ever. Counted here so that such a program ends instead of spinning.
struct FaultHistory {
    uintptr_t instruction[2];
    const void* address[2];
    unsigned repeats;
};
thread_local FaultHistory t_faults;
constexpr unsigned kMaxRepeatedFaults = 4096;

[[noreturn]] void give_up(uint32_t linear)
{
    char text[160];
    static const char kHex[] = "0123456789ABCDEF";
    const char head[] = "386 machine: the access to linear address ";
    const char tail[] = " faults again and again without getting on (its pages cannot stay in); the program ends\n";
    size_t n = 0;
    for (char c : head)
        if (c)
            text[n++] = c;
    for (int shift = 28; shift >= 0; shift -= 4)
        text[n++] = kHex[(linear >> shift) & 15];
    for (char c : tail)
        if (c && n < sizeof text)
            text[n++] = c;
    ssize_t ignored = ::write(2, text, n);
    (void)ignored;
    ::_exit(70);
}

// Whether this fault repeats one of the thread's last two, exactly.
bool repeated(uintptr_t instruction, const void* address)
{
    FaultHistory& f = t_faults;
    bool again = false;
    for (int i = 0; i < 2; ++i)
        again = again || (f.instruction[i] == instruction && f.address[i] == address);
    f.instruction[1] = f.instruction[0];
    f.address[1] = f.address[0];
    f.instruction[0] = instruction;
    f.address[0] = address;
    f.repeats = again ? f.repeats + 1 : 0;
    return f.repeats >= kMaxRepeatedFaults;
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
        if (repeated(instruction_of(context), info->si_addr))
            give_up(linear);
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
