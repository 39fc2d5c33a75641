// Base and limit of an 8-byte segment descriptor, in the 386's format:
//   bytes 0-1 limit 15..0, bytes 2-3 base 15..0, byte 4 base 23..16, byte 5 access rights,
//   byte 6 limit 19..16 (bits 3..0) and granularity (bit 7), byte 7 base 31..24.
#include "pagetables.h"

DWORD DescriptorBase(const BYTE FAR* lpDesc)
{
    return ((DWORD)lpDesc[7] << 24) + ((DWORD)lpDesc[4] << 16) + (DWORD)(lpDesc[2] | (lpDesc[3] << 8));
}

DWORD DescriptorLimit(const BYTE FAR* lpDesc)
{
    DWORD dwRaw = ((DWORD)(lpDesc[6] & 0x0F) << 16) + (DWORD)(lpDesc[0] | (lpDesc[1] << 8));

    if (!(lpDesc[6] & 0x80))
        return dwRaw;
    return (dwRaw << 12) | 0xFFF;
}
