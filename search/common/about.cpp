// about: the About box. Only the OK button (or Enter, through the default button) ends it;
// Escape and the system menu's Close leave it open.
#include "ferret/common.h"

BOOL FAR PASCAL ABOUTDLGPROC(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    if (wMessage == WM_COMMAND && wParam == IDOK) {
        EndDialog(hDlg, 0);
        return TRUE;
    }
    return FALSE;
}
