// INT 2Fh function 1684h, the far call to a device entry, DPMI function 0800h, SGDT and SLDT, as
// operations of the shared machine.
#include <dpmi.h>

#include "win16/vmm/Machine.h"
#include "win16/vxd/DeviceList.h"

#include <cstring>

using win16::vmm::Machine;
using win16::vxd::DeviceList;

extern "C" {

// The first use of current() builds the list, so this call may load and initialize the devices
// before it answers.
DWORD Int2F_GetDeviceEntryPoint(WORD wDeviceId)
{
    return DeviceList::current().pm_api_entry(wDeviceId);
}

void CallDeviceEntry(DWORD lpfnEntry, LPCLIENT_REGS lpRegs)
{
    const win16::vxd::Device* device = DeviceList::current().device_at_entry(lpfnEntry);
    if (!device) {
        lpRegs->eflags |= CF_MASK;
        return;
    }

    Client_Reg_Struc crs;
    // Fields without a counterpart in CLIENT_REGS, such as CS:EIP, SS:ESP and the error code,
    // reach the device as 0.
    std::memset(&crs, 0, sizeof crs);
    crs.Client_EAX = lpRegs->eax;
    crs.Client_EBX = lpRegs->ebx;
    crs.Client_ECX = lpRegs->ecx;
    crs.Client_EDX = lpRegs->edx;
    crs.Client_ESI = lpRegs->esi;
    crs.Client_EDI = lpRegs->edi;
    crs.Client_EBP = lpRegs->ebp;
    crs.Client_EFlags = lpRegs->eflags;
    crs.Client_DS = lpRegs->ds;
    crs.Client_ES = lpRegs->es;
    crs.Client_FS = lpRegs->fs;
    crs.Client_GS = lpRegs->gs;

    constexpr DWORD kSystemVM = 1; // every Windows program runs in the system VM
    // The procedure is not null here, because device_at_entry() returns only devices that have
    // one.
    device->pm_api()(kSystemVM, &crs);

    // The device answers by changing crs, so the segment registers and flags are copied back too.
    // The carry is not cleared beforehand: a device that leaves the flags alone returns the
    // caller's own carry.
    lpRegs->eax = crs.Client_EAX;
    lpRegs->ebx = crs.Client_EBX;
    lpRegs->ecx = crs.Client_ECX;
    lpRegs->edx = crs.Client_EDX;
    lpRegs->esi = crs.Client_ESI;
    lpRegs->edi = crs.Client_EDI;
    lpRegs->ebp = crs.Client_EBP;
    lpRegs->eflags = crs.Client_EFlags;
    lpRegs->ds = crs.Client_DS;
    lpRegs->es = crs.Client_ES;
    lpRegs->fs = crs.Client_FS;
    lpRegs->gs = crs.Client_GS;
}

// On failure *lpdwLinear is not written, so the caller must test the result before using it.
BOOL DPMI_MapPhysical(DWORD dwPhys, DWORD dwSize, LPDWORD lpdwLinear)
{
    std::optional<uint32_t> linear = Machine::current().map_physical(dwPhys, dwSize);
    if (!linear)
        return FALSE;
    *lpdwLinear = *linear;
    return TRUE;
}

void Sgdt(LPBYTE lp6)
{
    Machine::TableRegister gdtr = Machine::current().gdtr();
    // Low byte first, one byte at a time, so lp6 needs no alignment. A limit of 0x0FFF and a base
    // of 0x80012345 give FF 0F 45 23 01 80.
    lp6[0] = BYTE(gdtr.limit);
    lp6[1] = BYTE(gdtr.limit >> 8);
    lp6[2] = BYTE(gdtr.base);
    lp6[3] = BYTE(gdtr.base >> 8);
    lp6[4] = BYTE(gdtr.base >> 16);
    lp6[5] = BYTE(gdtr.base >> 24);
}

WORD Sldt(void)
{
    return Machine::current().ldtr();
}

} // extern "C"
