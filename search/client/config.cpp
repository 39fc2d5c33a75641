/* config: the Configure dialog. */
#include "ferretui.h"

// Fills the Configure dialog from the current search settings and, on OK, checks the fields and
// sends them to the server. The file-level variables hold the values being edited; they are read
// afresh each time the dialog opens, so what a refused OK left in them is not carried over. A
// field that fails its check gets a message and the focus, and the dialog stays open. The client's
// own search settings and time-out change only after the server has taken the new configuration.
#define DELAYLIMIT 4
#define PATHLIMIT 127
#define TIMEOUTLIMIT 6
#define NODELIMIT 32

static WORD wSearchFlags;
static WORD wSearchInterval;
static char szSearchPath[PATHBUFFERSIZE];
static char szFormat[256];

/* The time-out as typed: blanks, then decimal digits up to the first other character. A text
   whose first character after the blanks is no digit holds no time-out at all and is refused
   like an empty one. So is a time-out of 0: every transaction would time out at once, the
   Configure that could raise it again included, and the client could talk to no server until
   it is restarted. */
BOOL ParseTimeout(LPCSTR lpszTimeout, LPDWORD lpdwTimeout)
{
    DWORD dwTimeout;

    while (*lpszTimeout == ' ' || *lpszTimeout == '\t')
        lpszTimeout++;
    if (*lpszTimeout < '0' || *lpszTimeout > '9')
        return FALSE;
    dwTimeout = 0;
    while (*lpszTimeout >= '0' && *lpszTimeout <= '9') {
        // Tests before multiplying, so the sum cannot wrap and never exceeds 0xFFFFFFFE;
        // 0xFFFFFFFF is TIMEOUT_ASYNC and must not come out of a typed number. After 429496729, a
        // digit 4 passes (4294967290 / 10 is 429496729) and gives 4294967294, while a 5 lowers the
        // bound to 429496728 and is refused.
        if (dwTimeout > (0xFFFFFFFEUL - (DWORD)(*lpszTimeout - '0')) / 10)
            return FALSE;
        dwTimeout = dwTimeout * 10 + (DWORD)(*lpszTimeout - '0');
        lpszTimeout++;
    }
    if (dwTimeout == 0)
        return FALSE;
    *lpdwTimeout = dwTimeout;
    return TRUE;
}

static void EnableDelay(HWND hDlg, BOOL bEnable)
{
    EnableWindow(GetDlgItem(hDlg, IDC_DELAYLABEL), bEnable);
    EnableWindow(GetDlgItem(hDlg, IDC_DELAY), bEnable);
}

static BOOL DoConfigureInit(HWND hDlg)
{
    GetSearchParms(&wSearchFlags, &wSearchInterval, szSearchPath);

    // Four digits allow at most 9999, which keeps the WORD cast in DoConfigureOK from cutting the
    // interval.
    SendDlgItemMessage(hDlg, IDC_DELAY, EM_LIMITTEXT, DELAYLIMIT, 0L);
    SetDlgItemInt(hDlg, IDC_DELAY, wSearchInterval, FALSE);

    SendDlgItemMessage(hDlg, IDC_DIRECTORY, EM_LIMITTEXT, PATHLIMIT, 0L);
    SetDlgItemText(hDlg, IDC_DIRECTORY, szSearchPath);

    if (wSearchFlags & SF_CONTINUOUS)
        CheckDlgButton(hDlg, IDC_CONTINUOUS, 1);
    else
        EnableDelay(hDlg, FALSE);

    if (wSearchFlags & SF_PROGMANGROUP)
        CheckDlgButton(hDlg, IDC_PROGMANGROUP, 1);

    if (wSearchFlags & SF_SUBFOLDERS)
        CheckDlgButton(hDlg, IDC_SUBFOLDERS, 1);

    SendDlgItemMessage(hDlg, IDC_TIMEOUT, EM_LIMITTEXT, TIMEOUTLIMIT, 0L);
    wsprintf(szString, "%lu", GetTransactionTimeout());
    SetDlgItemText(hDlg, IDC_TIMEOUT, szString);

    SendDlgItemMessage(hDlg, IDC_NODE, EM_LIMITTEXT, NODELIMIT, 0L);
    SetDlgItemText(hDlg, IDC_NODE, GetServerNode());
    return TRUE;
}

static BOOL DoConfigureOK(HWND hDlg)
{
    BOOL bTranslated;
    DWORD dwTimeout;
    struct stat StatInfo;
    LPSTR lpszDummy1;
    LPSTR lpszDummy2;

    // Both start from zero because the flags are only ever added below, and a search that is not
    // continuous is sent with interval 0, whatever the disabled delay field shows.
    wSearchFlags = 0;
    wSearchInterval = 0;

    if (IsDlgButtonChecked(hDlg, IDC_CONTINUOUS)) {
        wSearchFlags |= SF_CONTINUOUS;
        wSearchInterval = (WORD)GetDlgItemInt(hDlg, IDC_DELAY, &bTranslated, FALSE);
        // An empty delay field does not translate, so it is refused here and not taken as 0.
        if (!bTranslated) {
            ErrorMsg(1003);
            SetFocus(GetDlgItem(hDlg, IDC_DELAY));
            return TRUE;
        }
    }

    if (IsDlgButtonChecked(hDlg, IDC_PROGMANGROUP))
        wSearchFlags |= SF_PROGMANGROUP;

    if (IsDlgButtonChecked(hDlg, IDC_SUBFOLDERS))
        wSearchFlags |= SF_SUBFOLDERS;

    // The count passed includes the terminating zero, hence the + 1: a path of the full 127
    // characters arrives whole.
    GetDlgItemText(hDlg, IDC_DIRECTORY, szSearchPath, PATHLIMIT + 1);
    if (!ISVALIDPATH(szSearchPath, &lpszDummy1, &lpszDummy2, &StatInfo)) {
        LoadString(hInst, 1019, szFormat, sizeof(szFormat));
        wsprintf(szString, szFormat, (LPSTR)szSearchPath);
        MessageBox(GetFocus(), szString, szAppName, MB_OK | MB_ICONINFORMATION);
        SetFocus(GetDlgItem(hDlg, IDC_DIRECTORY));
        return TRUE;
    }

    GetDlgItemText(hDlg, IDC_TIMEOUT, szString, TIMEOUTLIMIT + 1);
    if (!szString[0] || !ParseTimeout(szString, &dwTimeout)) {
        ErrorMsg(1004);
        SetFocus(GetDlgItem(hDlg, IDC_TIMEOUT));
        return TRUE;
    }

    GetDlgItemText(hDlg, IDC_NODE, szString, NODELIMIT + 1);
    // The node is set before the server is asked, so that the configure request already goes by
    // the new one; RevertServerNode below undoes it when the request fails.
    SetServerNode(szString);

    if (DoDDESearchConfigure(hDlg, wSearchFlags, wSearchInterval, szSearchPath)) {
        SetTransactionTimeout(dwTimeout);
        SetSearchParms(wSearchFlags, wSearchInterval, szSearchPath);
    } else {
        RevertServerNode();
    }

    // The dialog closes even when the request failed; only the field checks above keep it open.
    EndDialog(hDlg, 0);
    return TRUE;
}

BOOL CALLBACK ConfigureDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    switch (wMessage) {
    case WM_INITDIALOG:
        return DoConfigureInit(hDlg);

    case WM_COMMAND:
        switch (wParam) {
        case IDC_CONTINUOUS:
            // Other notifications of the check box arrive under the same identifier and must not
            // touch the delay field.
            if (HIWORD(lParam) != BN_CLICKED)
                return FALSE;
            EnableDelay(hDlg, IsDlgButtonChecked(hDlg, IDC_CONTINUOUS));
            return TRUE;
        case IDOK:
            return DoConfigureOK(hDlg);
        case IDCANCEL:
            EndDialog(hDlg, 0);
            return TRUE;
        }
        return FALSE;

    default:
        return FALSE;
    }
}
