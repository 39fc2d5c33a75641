// MAKELP, SELECTOROF and OFFSETOF over this program's mirror of the machine.
#include "win16/farptr.h"
#include "win16/vmm/Machine.h"

using win16::vmm::Machine;

namespace {

// The linear address of a pointer into the mirror, or nothing for any other host pointer.
bool linear_of(LPCVOID lp, uint32_t& linear)
{
    auto* base = Machine::current().mirror_base();
    auto* p = static_cast<const uint8_t*>(lp);
    if (!p || p < base || uint64_t(p - base) >= (uint64_t(1) << 32))
        return false;
    linear = uint32_t(p - base);
    return true;
}

} // namespace

extern "C" LPVOID Win16MakeFarPointer(WORD wSelector, WORD wOffset)
{
    return Machine::current().far_pointer(wSelector, wOffset);
}

extern "C" WORD Win16SelectorOf(LPCVOID lp)
{
    uint32_t linear;
    if (!linear_of(lp, linear))
        return 0;
    return Machine::current().pointer_selector(linear);
}

extern "C" WORD Win16OffsetOf(LPCVOID lp)
{
    uint32_t linear;
    if (!linear_of(lp, linear))
        return 0;
    Machine& machine = Machine::current();
    WORD selector = machine.pointer_selector(linear);
    auto d = selector ? machine.descriptor(selector) : std::nullopt;
    return WORD(d ? linear - d->base : linear);
}
