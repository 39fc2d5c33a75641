// mem: the memory block helpers. Every block is movable and zero-filled, also where it grows;
// callers lock a block only while they use it.
#include "ferret/common.h"

#define MEMFLAGS (GMEM_MOVEABLE | GMEM_ZEROINIT)

DWORD FAR PASCAL MEMSIZE(HGLOBAL hMem)
{
    return GlobalSize(hMem);
}

HGLOBAL FAR PASCAL GETMEM(DWORD dwBytes)
{
    return GlobalAlloc(MEMFLAGS, dwBytes);
}

// Returns the handle of the resized block, or 0 with the old block left as it was.
HGLOBAL FAR PASCAL ADJUSTMEM(HGLOBAL hMem, DWORD dwBytes)
{
    if (!hMem)
        return GETMEM(dwBytes);
    return GlobalReAlloc(hMem, dwBytes, MEMFLAGS);
}

LPSTR FAR PASCAL LOCKMEM(HGLOBAL hMem)
{
    if (!hMem)
        return NULL;
    if (GlobalFlags(hMem) & GMEM_DISCARDED)
        return NULL;
    return (LPSTR)GlobalLock(hMem);
}

BOOL FAR PASCAL UNLOCKMEM(HGLOBAL hMem)
{
    return GlobalUnlock(hMem);
}

void FAR PASCAL FREEMEM(HGLOBAL hMem)
{
    GlobalFree(hMem);
}
