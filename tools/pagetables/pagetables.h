// pagetables: the paging and descriptor tables of the machine as pagepeek and rootlist read them.
//
// A window is a far pointer selector:0 onto a table, made with its own selector; whoever gets one
// releases it with FreeWindow, except the GDT window, which this module keeps. Failures are fatal
// and end the program through the tool's own Fail.
#pragma once

#include <windows.h>

#define PGROOT_DEVICE_ID 0x28C2

// Set by MapDirectory: CR3 as last read, and where the directory was mapped.
extern DWORD DirectoryPhysical;
extern DWORD DirectoryLinear;

// Each tool defines its own, with its own caption: shows the message, ends with exit code 1.
[[noreturn]] void Fail(LPCSTR lpszMessage);

DWORD GetVxdEntry(WORD wDeviceId);          // selector:offset, 0 when the device is not loaded
DWORD GetDirectoryBase(void);               // CR3, from the PGROOT driver
DWORD MapPhysical(DWORD dwPhysical, DWORD dwSize); // linear address, 0 on failure
LPVOID MapLinear(DWORD dwLinear, DWORD dwSize);
void FreeWindow(LPVOID lpWindow);
LPDWORD MapDirectory(void);
LPDWORD MapPageTable(LPDWORD lpDirectory, WORD wIndex);
LPBYTE GetGDT(void);
LPBYTE MapLDT(void);
DWORD DescriptorBase(const BYTE FAR* lpDesc);
DWORD DescriptorLimit(const BYTE FAR* lpDesc);
