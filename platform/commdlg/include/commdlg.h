// COMMDLG: the common Find dialog (FindText), with the FINDREPLACE record of Windows 3.1.
//
// The dialog is modeless: FindText returns its window at once, and the dialog reports to its
// owner through the registered message FINDMSGSTRING, lParam pointing at the caller's record
// (FR_FINDNEXT with the typed text already copied into lpstrFindWhat, FR_DIALOGTERM when it closes).
#pragma once

#include "windows.h"

#define FR_DOWN 0x00000001L
#define FR_WHOLEWORD 0x00000002L
#define FR_MATCHCASE 0x00000004L
#define FR_FINDNEXT 0x00000008L
#define FR_REPLACE 0x00000010L
#define FR_REPLACEALL 0x00000020L
#define FR_DIALOGTERM 0x00000040L
#define FR_SHOWHELP 0x00000080L
#define FR_ENABLEHOOK 0x00000100L
#define FR_ENABLETEMPLATE 0x00000200L
#define FR_NOUPDOWN 0x00000400L
#define FR_NOMATCHCASE 0x00000800L
#define FR_NOWHOLEWORD 0x00001000L
#define FR_ENABLETEMPLATEHANDLE 0x00002000L
#define FR_HIDEUPDOWN 0x00004000L
#define FR_HIDEMATCHCASE 0x00008000L
#define FR_HIDEWHOLEWORD 0x00010000L

/* CommDlgExtendedError codes the Find dialog reports */
#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define FRERR_BUFFERLENGTHZERO 0x4001

#ifndef RC_INVOKED

#define FINDMSGSTRING "commdlg_FindReplace"

typedef UINT (*LPFRHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagFINDREPLACE {
    DWORD lStructSize;       /* 36 on Windows 3.1; sizeof(FINDREPLACE) is taken as well */
    HWND hwndOwner;
    HINSTANCE hInstance;
    DWORD Flags;
    LPSTR lpstrFindWhat;
    LPSTR lpstrReplaceWith;
    UINT wFindWhatLen;
    UINT wReplaceWithLen;
    LPARAM lCustData;
    LPFRHOOKPROC lpfnHook;
    LPCSTR lpTemplateName;
} FINDREPLACE, *LPFINDREPLACE;

HWND FindText(FINDREPLACE* lpfr);
DWORD CommDlgExtendedError(void);

#endif /* RC_INVOKED */
