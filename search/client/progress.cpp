/* progress: what the main window says about the search: the server's Progress in its caption
   after the title, and in the status line with the number of names the list holds. */
#include "ferretui.h"

#define PROGRESSSIZE 200
#define PROGRESSFIELDS 5
#define FIELDSIZE (PATHBUFFERSIZE + 1)

static char szProgress[PROGRESSSIZE]; /* the shown form of the last Progress; empty for none */

/* Field nField of a tab-separated text, cut to its room, with control characters shown as '?'
   (the text comes from another program). */
static void GetField(LPCSTR lpszData, int nField, LPSTR lpszField, int cbField)
{
    int n;

    while (nField > 0 && *lpszData) {
        if (*lpszData++ == '\t')
            nField--;
    }
    n = 0;
    if (nField == 0) {
        for (; *lpszData && *lpszData != '\t'; lpszData++) {
            if (n < cbField - 1)
                lpszField[n++] = ((unsigned char)*lpszData < 0x20) ? '?' : *lpszData;
        }
    }
    lpszField[n] = '\0';
}

static BOOL IsNumber(LPCSTR lpsz)
{
    if (!*lpsz)
        return FALSE;
    for (; *lpsz; lpsz++) {
        if (*lpsz < '0' || *lpsz > '9')
            return FALSE;
    }
    return TRUE;
}

/* The Progress text: state, directory, files searched, files in the pass and names found for
   this conversation, joined by tabs. Shown as "Searching C:\DOCS 120/2000", "Done C:\DOCS
   2000/2000", "Idle C:\DOCS", or that the server has no directory. FALSE for a text that is no
   Progress. */
BOOL FormatProgress(LPCSTR lpszData, LPSTR lpszOut, int cbOut)
{
    char szFields[PROGRESSFIELDS][FIELDSIZE];
    char szFormat[64];
    int nField;

    for (nField = 0; nField < PROGRESSFIELDS; nField++)
        GetField(lpszData, nField, szFields[nField], FIELDSIZE);
    if (!szFields[0][0] || lstrlen(szFields[0]) > 16 || !IsNumber(szFields[2]) || !IsNumber(szFields[3]) ||
        lstrlen(szFields[2]) > 10 || lstrlen(szFields[3]) > 10)
        return FALSE;
    if (!szFields[1][0]) {
        LoadString(hInst, IDS_NODIRECTORY, lpszOut, cbOut);
        return TRUE;
    }
    if (lstrcmp(szFields[0], "Idle") == 0) {
        LoadString(hInst, IDS_IDLEFMT, szFormat, sizeof(szFormat));
        if (lstrlen(szFormat) + lstrlen(szFields[0]) + lstrlen(szFields[1]) >= cbOut)
            return FALSE;
        wsprintf(lpszOut, szFormat, (LPSTR)szFields[0], (LPSTR)szFields[1]);
        return TRUE;
    }
    LoadString(hInst, IDS_PROGRESSFMT, szFormat, sizeof(szFormat));
    if (lstrlen(szFormat) + lstrlen(szFields[0]) + lstrlen(szFields[1]) + 22 >= cbOut)
        return FALSE;
    wsprintf(lpszOut, szFormat, (LPSTR)szFields[0], (LPSTR)szFields[1], (LPSTR)szFields[2], (LPSTR)szFields[3]);
    return TRUE;
}

/* The caption and the status line after a change of the progress or of the list. */
void UpdateMainStatus(void)
{
    char szCaption[PROGRESSSIZE + 32];
    char szStatus[PROGRESSSIZE + 32];
    char szFormat[64];
    char szNames[32];
    LONG lCount;

    if (!hWndMaster)
        return;
    if (szProgress[0]) {
        LoadString(hInst, IDS_CAPTIONFMT, szFormat, sizeof(szFormat));
        wsprintf(szCaption, szFormat, (LPSTR)szAppName, (LPSTR)szProgress);
    } else {
        lstrcpy(szCaption, szAppName);
    }
    SetWindowText(hWndMaster, szCaption);

    lCount = SendDlgItemMessage(hWndMaster, IDC_FOUNDFILES, LB_GETCOUNT, 0, 0L);
    if (lCount == LB_ERR)
        lCount = 0;
    LoadString(hInst, lCount == 1 ? IDS_ONENAMEFMT : IDS_NAMESFMT, szFormat, sizeof(szFormat));
    wsprintf(szNames, szFormat, (long)lCount);
    if (szProgress[0])
        wsprintf(szStatus, "%s   %s", (LPSTR)szProgress, (LPSTR)szNames);
    else
        lstrcpy(szStatus, szNames);
    SetStatusText(hWndMaster, szStatus);
}

/* The server's latest Progress; NULL when the search conversation has ended. */
void SetSearchProgress(LPCSTR lpszData)
{
    char szShown[PROGRESSSIZE];

    if (!lpszData)
        szProgress[0] = '\0';
    else if (FormatProgress(lpszData, szShown, sizeof(szShown)))
        lstrcpy(szProgress, szShown);
    else
        return;
    UpdateMainStatus();
}
