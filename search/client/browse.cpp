/* browse: the Browse dialog, a found file's text in a read-only field. */
#include "ferretui.h"

static char szBrowseCaptionFormat[] = "%s (%lu bytes)";

BOOL CALLBACK BrowseFileDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    LPBROWSEFILEINFO lpbfInfo;
    LPSTR lpszFileContents;
    char szCaption[PATHBUFFERSIZE + 32];

    switch (wMessage) {
    case WM_INITDIALOG:
        lpbfInfo = (LPBROWSEFILEINFO)lParam;
        wsprintf(szCaption, szBrowseCaptionFormat, (LPSTR)lpbfInfo->szBaseName, lpbfInfo->dwFileSize);
        SetWindowText(hDlg, szCaption);
        if (lpbfInfo->hFileContents) {
            lpszFileContents = LOCKMEM(lpbfInfo->hFileContents);
            if (!lpszFileContents) {
                ErrorMsg(1009);
            } else {
                /* No limit of the field's own cuts the text short: the whole file goes in. */
                SendDlgItemMessage(hDlg, IDC_FILETEXT, EM_LIMITTEXT, 0, 0L);
                SetDlgItemText(hDlg, IDC_FILETEXT, lpszFileContents);
                UNLOCKMEM(lpbfInfo->hFileContents);
            }
        }
        return TRUE;

    case WM_COMMAND:
        if (wParam == IDOK) {
            EndDialog(hDlg, 0);
            return TRUE;
        }
        return FALSE;

    default:
        return FALSE;
    }
}
