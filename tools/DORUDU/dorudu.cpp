// DORUDU: allocates 4096-byte blocks until the system refuses, then times writing all of them
// row by row (block after block) against column by column (each step to the next block).
#include <windows.h>

#include <stdarg.h>
#include <time.h>

#define BLOCK_SIZE 4096
#define MAX_BLOCKS 4096

// Addresses of the first MAX_BLOCKS blocks. Blocks beyond them are allocated, filled and
// counted, but not recorded, and the access phases leave them alone.
static LPBYTE lpBlocks[MAX_BLOCKS];

static void MessagePrintf(LPCSTR lpszFormat, ...)
{
    char szMessage[256];
    va_list args;

    va_start(args, lpszFormat);
    wvsprintfn(szMessage, sizeof szMessage, lpszFormat, args);
    va_end(args);
    MessageBox((HWND)NULL, szMessage, "DORUDU", MB_OK);
}

int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow)
{
    HGLOBAL hMem;
    DWORD dwCount = 0;       // blocks allocated
    DWORD dwTotal = 0;       // bytes allocated
    WORD wRecorded;          // blocks whose address is recorded
    time_t tStart, tEnd;
    WORD b, i;

    for (b = 0; b < MAX_BLOCKS; b++)
        lpBlocks[b] = NULL;

    // Phase 1: allocate and fill until the system refuses.
    tStart = time(NULL);
    while ((hMem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, BLOCK_SIZE)) != 0) {
        volatile BYTE* lpFill = (volatile BYTE*)GlobalLock(hMem);
        int n;

        if (!lpFill)
            break; // a block that cannot be reached ends the phase like a refusal
        if (dwCount < MAX_BLOCKS)
            lpBlocks[dwCount] = (LPBYTE)lpFill;
        for (n = 0; n < BLOCK_SIZE; n++)
            lpFill[n] = 'x';
        dwCount++;
        dwTotal += BLOCK_SIZE;
        Yield();
    }
    tEnd = time(NULL);
    // The count goes out in full: a Win16 %u would show only its low 16 bits.
    MessagePrintf("Allocated %lu bytes in %lu blocks\nin %lu seconds", dwTotal, dwCount, (DWORD)(tEnd - tStart));

    wRecorded = (WORD)(dwCount < MAX_BLOCKS ? dwCount : MAX_BLOCKS);

    // Phase 2: row-major.
    if (MessageBox((HWND)NULL, "Starting row-major access", "DORUDU", MB_OKCANCEL) != IDOK)
        return 1;
    tStart = time(NULL);
    for (b = 0; b < wRecorded; b++) {
        volatile BYTE* lpBlock = lpBlocks[b];
        for (i = 0; i < BLOCK_SIZE; i++)
            lpBlock[i] = 'y';
    }
    tEnd = time(NULL);
    MessagePrintf("Row-major access in %lu seconds", (DWORD)(tEnd - tStart));

    // Phase 3: column-major.
    if (MessageBox((HWND)NULL, "Starting (possibly thrashing) column-major access", "DORUDU", MB_OKCANCEL) != IDOK)
        return 1;
    tStart = time(NULL);
    for (i = 0; i < BLOCK_SIZE; i++)
        for (b = 0; b < wRecorded; b++)
            ((volatile BYTE*)lpBlocks[b])[i] = 'y';
    tEnd = time(NULL);
    MessagePrintf("Column-major access in %lu seconds", (DWORD)(tEnd - tStart));

    return 0;
}
