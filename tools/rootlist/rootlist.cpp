// rootlist: the present entries of the page directory, with the physical address of each page
// table and the 4 MB of linear addresses it maps.
#include <windows.h>

#include "pagetables.h"

#include <stdlib.h>

// Room for the header (37 characters) and all 1024 entries at 32 characters at most, so that a
// directory with every entry present is listed whole.
#define REPORT_SIZE (37 + 1024 * 32 + 1)

static char szReport[REPORT_SIZE];
static char szTitle[128];

void Fail(LPCSTR lpszMessage)
{
    MessageBox((HWND)NULL, lpszMessage, "ROOTLIST", MB_OK);
    exit(1);
}

int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow)
{
    char szLine[64];
    LPDWORD lpDirectory;
    WORD i;

    lpDirectory = MapDirectory();
    wsprintf(szTitle, "ROOTLIST - Physical %08lX - Linear %08lX", DirectoryPhysical, DirectoryLinear);

    lstrcpy(szReport, "PgTab\tPhysical\t\tLinear Address Range\n");
    for (i = 0; i < 1024; i++) {
        DWORD dwEntry = lpDirectory[i];

        if (!(dwEntry & 1))
            continue;
        wsprintf(szLine, "%u\t%08lX\t%08lX-%08lX\n", i, dwEntry & 0xFFFFF000, (DWORD)i << 22,
                 (((DWORD)i + 1) << 22) - 1);
        if (lstrlen(szReport) + lstrlen(szLine) >= (int)sizeof szReport)
            break; // cannot happen with this buffer; never write past it
        lstrcat(szReport, szLine);
    }

    MessageBox((HWND)NULL, szReport, szTitle, MB_OK);
    FreeWindow(lpDirectory);
    return 0;
}
