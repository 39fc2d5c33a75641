// slivers: fifteen small global memory blocks (five fixed, five moveable, five discardable) and
// their handles, bases and limits.
//
//   slivers [size in bytes, decimal; 256 by default]
#include <windows.h>

#include <stdlib.h>

typedef struct tagSLIVERKIND {
    UINT wFlags;
    LPCSTR lpszLabel;
} SLIVERKIND;

static const SLIVERKIND SliverKinds[15] = {
    {GMEM_FIXED, "FIX"},           {GMEM_FIXED, "FIX"},           {GMEM_FIXED, "FIX"},
    {GMEM_FIXED, "FIX"},           {GMEM_FIXED, "FIX"},           {GMEM_MOVEABLE, "MOVE"},
    {GMEM_MOVEABLE, "MOVE"},       {GMEM_MOVEABLE, "MOVE"},       {GMEM_MOVEABLE, "MOVE"},
    {GMEM_MOVEABLE, "MOVE"},       {GMEM_DISCARDABLE, "DISCARD"}, {GMEM_DISCARDABLE, "DISCARD"},
    {GMEM_DISCARDABLE, "DISCARD"}, {GMEM_DISCARDABLE, "DISCARD"}, {GMEM_DISCARDABLE, "DISCARD"},
};

static char szReport[1024];

int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow)
{
    char szCmdLine[128];
    char szLine[128];
    DWORD dwSize = 256;
    int i;

    if (lpszCmdLine[0] != '\0') {
        // A DOS command tail holds at most 127 characters; the copy keeps no more.
        lstrcpyn(szCmdLine, lpszCmdLine, sizeof szCmdLine);
        dwSize = (DWORD)(LONG)(short)atol(szCmdLine);
    }

    for (i = 0; i < 15; i++) {
        HGLOBAL hMem = GlobalAlloc(SliverKinds[i].wFlags, dwSize);
        LPSTR lpMem;

        if (!hMem)
            break;
        lpMem = (LPSTR)GlobalLock(hMem);
        if (!lpMem)
            break;
        lpMem[0] = 'x';

        wsprintf(szLine, "%04X (%s)\t%08lX\t%04lX\n", hMem, SliverKinds[i].lpszLabel,
                 GetSelectorBase(hMem), GetSelectorLimit(hMem));
        lstrcat(szReport, szLine);
    }

    MessageBox((HWND)NULL, szReport, "SLIVERS", MB_OK);
    return 0;
}
