/* find: the Find dialog, the client's search parameters, and the icon path and base-name
   helpers. */
#include "ferretui.h"

#include <string.h>

HWND hFindDlg;

static char szFindWhat[FINDWHATSIZE];
static FINDREPLACE FindInfo;
static LPFRHOOKPROC lpfnHook;

static WORD wSFlags;
static WORD wSDelay;
static char szSearchPath[PATHBUFFERSIZE] = "C:\\*.*";

static char szIconPath[PATHBUFFERSIZE];
static char szIconFileName[] = "file.ico";
static char szFindCaption[] = "Find String";

/* ---- The Find dialog ---- */

HWND DoFindDlg(HWND hWnd)
{
    /* One Find dialog at a time: a second Find brings the open one to the front. */
    if (hFindDlg) {
        BringWindowToTop(hFindDlg);
        SetActiveWindow(hFindDlg);
        SetFocus(hFindDlg);
        return hFindDlg;
    }

    memset(&FindInfo, 0, sizeof(FindInfo));
    lpfnHook = (LPFRHOOKPROC)MakeProcInstance((FARPROC)FindDlgHookProc, hInst);

    FindInfo.lStructSize = sizeof(FINDREPLACE);
    FindInfo.hwndOwner = hWnd;
    FindInfo.hInstance = 0;
    FindInfo.Flags = FR_ENABLEHOOK | FR_HIDEUPDOWN | FR_HIDEMATCHCASE | FR_HIDEWHOLEWORD;
    FindInfo.lpstrFindWhat = szFindWhat;
    FindInfo.wFindWhatLen = sizeof(szFindWhat);
    FindInfo.lpstrReplaceWith = NULL;
    FindInfo.wReplaceWithLen = 0;
    FindInfo.lCustData = 0;
    FindInfo.lpfnHook = lpfnHook;
    FindInfo.lpTemplateName = NULL;

    hFindDlg = FindText(&FindInfo);
    if (!hFindDlg) {
        FreeProcInstance((FARPROC)lpfnHook);
        lpfnHook = NULL;
        ErrorMsg(1002);
    }
    return hFindDlg;
}

UINT CALLBACK FindDlgHookProc(HWND hWnd, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    if (wMessage == WM_INITDIALOG) {
        SetWindowText(hWnd, szFindCaption);
        return TRUE;
    }
    return FALSE;
}

/* Forgets the dialog before destroying it, so a notice sent while it goes finds none open. */
static void CloseFindDlg(void)
{
    HWND hDlg;
    LPFRHOOKPROC lpfnOldHook;

    hDlg = hFindDlg;
    lpfnOldHook = lpfnHook;
    hFindDlg = 0;
    lpfnHook = NULL;
    if (hDlg && IsWindow(hDlg))
        DestroyWindow(hDlg);
    if (lpfnOldHook)
        FreeProcInstance((FARPROC)lpfnOldHook);
}

LRESULT HandleFindMsg(HWND hWnd, WPARAM wParam, LPARAM lParam)
{
    LPFINDREPLACE lpFindInfo;

    lpFindInfo = (LPFINDREPLACE)lParam;
    if (lpFindInfo->Flags & FR_DIALOGTERM) {
        CloseFindDlg();
        return 0;
    }
    if (!(lpFindInfo->Flags & FR_FINDNEXT))
        return 1;

    CloseFindDlg();
    return BeginDDESearchFind(hWnd, szFindWhat);
}

/* ---- The search parameters ---- */

void GetSearchParms(LPWORD lpwSearchFlags, LPWORD lpwSearchDelay, LPSTR lpszSearchPath)
{
    if (lpwSearchFlags)
        *lpwSearchFlags = wSFlags;
    if (lpwSearchDelay)
        *lpwSearchDelay = wSDelay;
    if (lpszSearchPath)
        lstrcpy(lpszSearchPath, szSearchPath);
}

void SetSearchParms(WORD wSearchFlags, WORD wSearchDelay, LPCSTR lpszSearchPath)
{
    wSFlags = wSearchFlags;
    if (wSearchFlags & SF_CONTINUOUS)
        wSDelay = wSearchDelay;
    lstrcpyn(szSearchPath, lpszSearchPath, sizeof(szSearchPath));
}

/* ---- The icon of Program Manager items, and base names ---- */

void MakeIconPathName(void)
{
    LPSTR lpszBaseName;

    if (!GetModuleFileName(hInst, szIconPath, sizeof(szIconPath)))
        szIconPath[0] = '\0';
    lpszBaseName = GetBaseName(szIconPath);
    /* The icon's name goes over the executable's; if it would not fit, the name alone is used. */
    if ((lpszBaseName - szIconPath) + lstrlen(szIconFileName) + 1 > (int)sizeof(szIconPath))
        lpszBaseName = szIconPath;
    lstrcpy(lpszBaseName, szIconFileName);
}

LPSTR GetIconPath(void)
{
    return szIconPath;
}

LPSTR GetBaseName(LPSTR lpszPathName)
{
    LPSTR lpsz;

    lpsz = lstrrchr(lpszPathName, '\\');
    if (!lpsz)
        lpsz = lstrrchr(lpszPathName, '/');
    if (!lpsz)
        lpsz = lstrrchr(lpszPathName, ':');
    return lpsz ? lpsz + 1 : lpszPathName;
}
