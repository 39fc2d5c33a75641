// pagetables: CR3 from the PGROOT driver, windows on the page directory, the page tables and
// the descriptor tables.
#include "pagetables.h"

#include <dpmi.h>

DWORD DirectoryPhysical;
DWORD DirectoryLinear;

static DWORD VxdEntry;       // the driver's API entry, selector:offset; 0 until found
static LPBYTE GdtWindow;     // made on first use, kept

DWORD GetVxdEntry(WORD wDeviceId)
{
    // INT 2Fh, AX = 1684h, BX = wDeviceId, ES:DI = 0:0; returns ES:DI
    return Int2F_GetDeviceEntryPoint(wDeviceId);
}

DWORD GetDirectoryBase(void)
{
    CLIENT_REGS regs = {};

    if (!VxdEntry)
        VxdEntry = GetVxdEntry(PGROOT_DEVICE_ID);
    if (!VxdEntry)
        Fail("This program requires device=pgroot.386 in SYSTEM.INI");

    regs.ax = 1; // PGROOT function 1: DX:AX = CR3
    regs.dx = 0;
    CallDeviceEntry(VxdEntry, &regs);
    return MAKELONG(regs.ax, regs.dx);
}

DWORD MapPhysical(DWORD dwPhysical, DWORD dwSize)
{
    DWORD dwLinear = 0;

    // INT 31h, AX = 0800h, BX:CX = physical, SI:DI = size; carry clear: BX:CX = linear
    if (!DPMI_MapPhysical(dwPhysical, dwSize, &dwLinear))
        return 0;
    return dwLinear;
}

LPVOID MapLinear(DWORD dwLinear, DWORD dwSize)
{
    WORD wSel = AllocSelector(GetDataSelector());

    if (!wSel)
        Fail("Cannot allocate a selector!");
    SetSelectorBase(wSel, dwLinear);
    SetSelectorLimit(wSel, dwSize - 1);
    return MAKELP(wSel, 0);
}

void FreeWindow(LPVOID lpWindow)
{
    FreeSelector(SELECTOROF(lpWindow));
}

LPDWORD MapDirectory(void)
{
    DirectoryPhysical = GetDirectoryBase();
    if (!DirectoryPhysical)
        Fail("Can't get CR3 (physical address of page directory)");

    DirectoryLinear = MapPhysical(DirectoryPhysical, 4096);
    if (!DirectoryLinear)
        Fail("Can't get linear address of page directory");

    return (LPDWORD)MapLinear(DirectoryLinear, 4096);
}

LPDWORD MapPageTable(LPDWORD lpDirectory, WORD wIndex)
{
    DWORD dwEntry = lpDirectory[wIndex];
    DWORD dwLinear = MapPhysical(dwEntry & 0xFFFFF000, 4096); // present or not

    if (!dwLinear)
        Fail("Can't get linear address of page table");
    return (LPDWORD)MapLinear(dwLinear, 4096);
}

LPBYTE GetGDT(void)
{
    BYTE gdtr[6];
    WORD wLimit;
    DWORD dwBase;

    if (GdtWindow)
        return GdtWindow;

    Sgdt(gdtr);
    wLimit = (WORD)(gdtr[0] | (gdtr[1] << 8));
    dwBase = (DWORD)gdtr[2] | ((DWORD)gdtr[3] << 8) | ((DWORD)gdtr[4] << 16) | ((DWORD)gdtr[5] << 24);
    GdtWindow = (LPBYTE)MapLinear(dwBase, (DWORD)wLimit + 1);
    return GdtWindow;
}

LPBYTE MapLDT(void)
{
    WORD wLdt = Sldt();
    LPBYTE lpGdt = GetGDT();
    LPBYTE lpDesc = lpGdt + (wLdt & 0xFFF8);

    return (LPBYTE)MapLinear(DescriptorBase(lpDesc), DescriptorLimit(lpDesc) + 1);
}
