// The application support both search programs share: the program-wide values it reads, the
// memory block helpers, path validation, the error box and the About box.
//
// Each program defines these globals itself (ferretsv and ferretui):
//
//     HINSTANCE hInst;            // set first thing in WinMain
//     char szAppName[] = "...";   // "Ferret Server" / "Ferret Client": caption of every box
//     char szString[768];         // the scratch text buffer (512 bytes in ferretui)
//     const int cbString = sizeof(szString);
//
// and includes the shared resources in its script (see ferretcm.rc in this folder).
#pragma once

#include <windows.h>
#include <dosstat.h>

#include "ferret/msgids.h"

extern HINSTANCE hInst;
extern char szAppName[];
extern char szString[];
extern const int cbString;

/* Memory blocks: movable, zero-filled global blocks; handle 0 names none. */
DWORD FAR PASCAL MEMSIZE(HGLOBAL hMem);
HGLOBAL FAR PASCAL GETMEM(DWORD dwBytes);
HGLOBAL FAR PASCAL ADJUSTMEM(HGLOBAL hMem, DWORD dwBytes);
LPSTR FAR PASCAL LOCKMEM(HGLOBAL hMem);
BOOL FAR PASCAL UNLOCKMEM(HGLOBAL hMem);
void FAR PASCAL FREEMEM(HGLOBAL hMem);

/* Path validation. Splits lpszPath at its separator (the last '/', else the last '\', else the
 * first ':'), finds its first wildcard ('*' or '?') and checks that the directory part exists.
 * Stores the two positions (pointers into lpszPath, or NULL) and the file-status record of the
 * directory part; returns 1 when the path is usable, 0 when not. Paths over 127 characters are
 * not valid. */
WORD FAR PASCAL ISVALIDPATH(LPSTR lpszPath, LPSTR FAR* lplpszFirstMeta, LPSTR FAR* lplpszPathSeparator,
                            struct stat FAR* lpStatInfo);

/* Messages: text wErrorMsgIndex of the string table ("Unknown error." when it has none) in
 * szString; ErrorMsg shows it in a warning box owned by the focus window, captioned szAppName. */
LPSTR FAR PASCAL GetErrorMsgText(WORD wErrorMsgIndex);
void FAR PASCAL ErrorMsg(WORD wErrorMsgIndex);
/* ErrorMsg with a reason on a line of its own below the message (none when empty). */
void FAR PASCAL ErrorMsgWithReason(WORD wErrorMsgIndex, LPCSTR lpszReason);

/* The About box's dialog procedure (dialog IDD_ABOUT): only OK (or Enter) closes it. */
BOOL FAR PASCAL ABOUTDLGPROC(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam);
