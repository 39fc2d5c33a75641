// The machine services that ring-3 code of 386 Enhanced mode reaches through interrupts and
// privileged-looking instructions, as C functions:
//   Int2F_GetDeviceEntryPoint  INT 2Fh, AX = 1684h, BX = device id, ES:DI = 0:0 -> ES:DI
//   CallDeviceEntry            a far call to such an entry, with the caller's registers
//   DPMI_MapPhysical           INT 31h, AX = 0800h: BX:CX physical, SI:DI size -> BX:CX linear
//   Sgdt, Sldt                 the SGDT and SLDT instructions
#pragma once

#include "win16/types.h"

#ifndef RC_INVOKED

#ifdef __cplusplus
extern "C" {
#endif

// The registers a far call to a device entry carries in and brings back.
typedef struct tagCLIENT_REGS {
    union { DWORD eax; WORD ax; struct { BYTE al, ah; }; };
    union { DWORD ebx; WORD bx; struct { BYTE bl, bh; }; };
    union { DWORD ecx; WORD cx; struct { BYTE cl, ch; }; };
    union { DWORD edx; WORD dx; struct { BYTE dl, dh; }; };
    union { DWORD esi; WORD si; };
    union { DWORD edi; WORD di; };
    union { DWORD ebp; WORD bp; };
    union { DWORD eflags; WORD flags; };
    WORD ds, es, fs, gs;
} CLIENT_REGS, FAR* LPCLIENT_REGS;

// ES:DI of INT 2Fh function 1684h as selector:offset (selector in the high word); 0 (0:0) when
// no loaded device has that identifier, or outside 386 Enhanced mode.
DWORD Int2F_GetDeviceEntryPoint(WORD wDeviceId);

// Far-calls a device API entry (as Int2F_GetDeviceEntryPoint gave it). The device sees the
// registers in its client register structure; the changed registers come back in *lpRegs.
// An entry that names no device leaves the registers as they were but sets the carry.
void CallDeviceEntry(DWORD lpfnEntry, LPCLIENT_REGS lpRegs);

// Maps dwSize bytes of physical memory from dwPhys into linear space. FALSE (carry set) when the
// range is not the machine's memory or is empty.
BOOL DPMI_MapPhysical(DWORD dwPhys, DWORD dwSize, LPDWORD lpdwLinear);

// SGDT: the 6-byte image, a 16-bit limit then a 32-bit linear base.
void Sgdt(LPBYTE lp6);
// SLDT: the GDT selector of the current LDT.
WORD Sldt(void);

#ifdef __cplusplus
} // extern "C"
#endif

#endif // RC_INVOKED
