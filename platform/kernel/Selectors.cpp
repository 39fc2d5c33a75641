// The selector functions over the shared machine's LDT.
//
// AllocSelector's selectors belong to the program that made it; only their owner frees them.
// SetSelectorBase and SetSelectorLimit change such selectors only: a block's handle keeps the
// descriptor the heap gave it. GetSelectorBase and GetSelectorLimit read any GDT or LDT
// descriptor. A limit above 0xFFFFF is kept with page granularity (its low 12 bits become FFF),
// as the descriptor format demands.
#include <windows.h>

#include "win16/vmm/Machine.h"

using win16::vmm::Descriptor;
using win16::vmm::Machine;

extern "C" UINT AllocSelector(UINT wTemplate)
{
    Machine& m = Machine::current();
    Descriptor d{0, 0, win16::vmm::kAccessData3, false};
    if (wTemplate) {
        auto t = m.descriptor(wTemplate);
        if (!t || !t->present())
            return 0;
        d = *t;
    }
    return m.allocate_selector(d);
}

extern "C" UINT FreeSelector(UINT wSelector)
{
    return Machine::current().free_selector(wSelector) ? 0 : wSelector;
}

namespace {

// Changes the descriptor of one of AllocSelector's selectors; false when it is not one or the
// machine refuses the new descriptor.
template <typename Change> bool change_plain_selector(UINT wSelector, Change change)
{
    Machine& m = Machine::current();
    Machine::Guard guard(m);
    if (!m.is_plain_selector(wSelector))
        return false;
    auto d = m.descriptor(wSelector);
    if (!d)
        return false;
    change(*d);
    return m.set_descriptor(wSelector, *d);
}

} // namespace

extern "C" UINT SetSelectorBase(UINT wSelector, DWORD dwBase)
{
    return change_plain_selector(wSelector, [&](Descriptor& d) { d.base = dwBase; }) ? wSelector : 0;
}

extern "C" UINT SetSelectorLimit(UINT wSelector, DWORD dwLimit)
{
    change_plain_selector(wSelector, [&](Descriptor& d) { d.limit = dwLimit; });
    return 0;
}

extern "C" DWORD GetSelectorBase(UINT wSelector)
{
    auto d = Machine::current().descriptor(wSelector);
    return d ? d->base : 0;
}

extern "C" DWORD GetSelectorLimit(UINT wSelector)
{
    auto d = Machine::current().descriptor(wSelector);
    return d ? d->limit : 0;
}

extern "C" UINT GetDataSelector(void)
{
    // The program's data segment: a fixed block made on first use and kept to the end.
    static UINT wDataSelector = 0;
    if (!wDataSelector)
        wDataSelector = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 8192);
    return wDataSelector;
}
