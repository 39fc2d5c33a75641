// pagepeek: the physical page behind each 4096-byte page of a segment.
//
//   pagepeek <selector in hexadecimal>
//
// Reads the selector's descriptor from the GDT or the LDT, walks the page tables for each page of
// the segment and shows the result in one box; OK looks again, Cancel ends.
#include <windows.h>

#include "pagetables.h"

#include <stdio.h>
#include <stdlib.h>

static char szReport[2048];

void Fail(LPCSTR lpszMessage)
{
    MessageBox((HWND)NULL, lpszMessage, "PAGEPEEK", MB_OK);
    exit(1);
}

// Reads the selector from the command line, as sscanf's "%04X" does. A command line without a
// hexadecimal number names no selector at all, and is refused like a selector beyond its table.
// The copy keeps at most the 127 characters of a DOS command tail.
static WORD ReadSelector(LPSTR lpszCmdLine, LPSTR lpszBuffer, int cbBuffer)
{
    unsigned int uSel = 0;

    lstrcpyn(lpszBuffer, lpszCmdLine, cbBuffer);
    if (sscanf(lpszBuffer, "%04X", &uSel) != 1)
        Fail("Invalid selector");
    return (WORD)uSel;
}

// Builds one report for the selector into szReport and its title into lpszTitle.
static void ExaminePass(LPDWORD lpDirectory, WORD wSel, LPSTR lpszTitle, LPSTR lpszLine)
{
    LPBYTE lpTable;
    LPBYTE lpLdt = NULL;
    LPBYTE lpDesc;
    DWORD dwBase, dwLimit, dwOffset, dwEnd, dwPage;
    BOOL bFirstLine;

    if (wSel & 4)
        lpTable = lpLdt = MapLDT();
    else
        lpTable = GetGDT();

    if ((DWORD)(wSel & 0xFFF8) > GetSelectorLimit(SELECTOROF(lpTable)))
        Fail("Invalid selector");

    lpDesc = lpTable + (wSel & 0xFFF8);
    dwBase = DescriptorBase(lpDesc);
    dwLimit = DescriptorLimit(lpDesc);
    if (dwLimit > 0x12000)
        Fail("Segment too large");

    wsprintf(lpszTitle, "PAGEPEEK %04X - Base %lX - Limit %lX", wSel, dwBase, dwLimit);

    dwOffset = dwBase & 0xFFF;
    dwEnd = dwBase + dwLimit;
    dwPage = dwBase & 0xFFFFF000;

    lstrcpy(szReport, "Dir  Page\tPhysical\n");
    bFirstLine = TRUE;

    while (dwPage < dwEnd) {
        WORD wDir = (WORD)(dwPage >> 22);
        WORD wPti = (WORD)((dwPage >> 12) & 0x3FF);
        LPDWORD lpPageTable = MapPageTable(lpDirectory, wDir);
        DWORD dwEntry;

        wsprintf(lpszLine, "%03X %03X\t\t", wDir, wPti);
        lstrcat(szReport, lpszLine);

        dwEntry = lpPageTable[wPti];
        if (dwEntry & 1) {
            wsprintf(lpszLine, "%08lX", dwEntry & 0xFFFFF000);
            lstrcat(szReport, lpszLine);
        } else {
            lstrcat(szReport, "not present");
        }

        if (bFirstLine && dwOffset != 0) {
            wsprintf(lpszLine, " +  %03X", (WORD)dwOffset);
            lstrcat(szReport, lpszLine);
            bFirstLine = FALSE;
        }
        lstrcat(szReport, "\n");

        FreeWindow(lpPageTable);
        dwPage += 4096;
    }

    if (lpLdt)
        FreeWindow(lpLdt);
}

int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow)
{
    char szTitle[64];
    char szLine[128];
    LPDWORD lpDirectory;
    WORD wSel;

    if (!(GetWinFlags() & WF_ENHANCED))
        Fail("This program requires Windows Enhanced mode");

    lpDirectory = MapDirectory();
    wSel = ReadSelector(lpszCmdLine, szLine, sizeof szLine);

    for (;;) {
        ExaminePass(lpDirectory, wSel, szTitle, szLine);
        // Cancel ends; so does a box that could not be shown at all.
        if (MessageBox((HWND)NULL, szReport, szTitle, MB_OKCANCEL) != IDOK)
            break;
        szReport[0] = '\0';
    }

    FreeWindow(lpDirectory);
    return 0;
}
