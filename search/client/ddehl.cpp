/* ddehl: the client's DDE work above the conversation layer: the search conversation with its
   advise loop, the configuration poke, the System topic queries and the Program Manager group. */
#include "ferretui.h"

#include <string.h>

#define SERVICENAMESIZE 257

static char szServiceName[SERVICENAMESIZE] = "Ferret Server";
static char szServerNodeName[NODENAMESIZE];
static char szOldServerNodeName[NODENAMESIZE];
static DWORD dwTransactionTimeout = 2000;
static BOOL bAdvise;

static char szServerBaseName[] = "Ferret Server";
static char szSearchTopic[] = "Search";
static char szSystemTopic[] = "System";
static char szConfigureItem[] = "Configure";
static char szFindItem[] = "Find";
static char szProgressItem[] = "Progress";
static char szConfigureFormat[] = "%u %u %s";

static void BuildServiceName(void);

/* ---- The server node, the service name and the time-out ---- */

LPSTR GetServerNode(void)
{
    return szServerNodeName;
}

static BOOL IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

/* Blanks around the node are no part of its name (a node name holds none): a blank typed or
   pasted after it would otherwise name a node that does not exist. */
void SetServerNode(LPCSTR lpszNodeName)
{
    int nLength;

    lstrcpy(szOldServerNodeName, szServerNodeName);
    while (IsBlank(*lpszNodeName))
        lpszNodeName++;
    lstrcpyn(szServerNodeName, lpszNodeName, NODENAMESIZE);
    szServerNodeName[NODENAMESIZE - 1] = '\0';
    nLength = lstrlen(szServerNodeName);
    while (nLength > 0 && IsBlank(szServerNodeName[nLength - 1]))
        szServerNodeName[--nLength] = '\0';
    BuildServiceName();
}

void RevertServerNode(void)
{
    lstrcpy(szServerNodeName, szOldServerNodeName);
    BuildServiceName();
}

LPSTR GetServiceName(void)
{
    return szServiceName;
}

DWORD GetTransactionTimeout(void)
{
    return dwTransactionTimeout;
}

void SetTransactionTimeout(DWORD dwTimeout)
{
    dwTransactionTimeout = dwTimeout;
}

static void BuildServiceName(void)
{
    szServiceName[0] = '\0';
    if (szServerNodeName[0]) {
        lstrcat(szServiceName, "\\\\");
        lstrcat(szServiceName, szServerNodeName);
        lstrcat(szServiceName, "\\");
    }
    lstrcat(szServiceName, szServerBaseName);
}

/* ---- Conversations whose failures the user is told of ---- */

static BOOL IsConversationAlive(HCONV hConv)
{
    CONVINFO ConvInfo;

    memset(&ConvInfo, 0, sizeof ConvInfo);
    ConvInfo.cb = sizeof ConvInfo;
    if (!DdeQueryConvInfo(hConv, QID_SYNC, &ConvInfo))
        return FALSE;
    return (ConvInfo.wStatus & ST_CONNECTED) != 0;
}

/* Why nothing answered a connect to lpszApp, for the line below the error's own text: what the
   link to the service's node last said, or that nothing on this machine answers as lpszApp. */
static void GetConnectReason(LPCSTR lpszApp, LPSTR lpszReason, int cbReason)
{
    char szFormat[128];
    char szSaid[320];
    char szNode[NODENAMESIZE];
    LPCSTR lpszEnd;
    int nNode;

    lpszReason[0] = '\0';
    if (lpszApp[0] == '\\' && lpszApp[1] == '\\') {
        lpszEnd = lpszApp + 2;
        while (*lpszEnd && *lpszEnd != '\\')
            lpszEnd++;
        nNode = (int)(lpszEnd - (lpszApp + 2));
        if (nNode >= NODENAMESIZE)
            nNode = NODENAMESIZE - 1;
        memcpy(szNode, lpszApp + 2, (size_t)nNode);
        szNode[nNode] = '\0';
        if (DdeQueryLinkText(lpszApp, szSaid, sizeof(szSaid)) > 0) {
            LoadString(hInst, IDS_LINKSAIDFMT, szFormat, sizeof(szFormat));
            if (lstrlen(szFormat) + lstrlen(szNode) + lstrlen(szSaid) < cbReason)
                wsprintf(lpszReason, szFormat, (LPSTR)szNode, (LPSTR)szSaid);
        } else {
            LoadString(hInst, IDS_NODESILENTFMT, szFormat, sizeof(szFormat));
            wsprintf(lpszReason, szFormat, (LPSTR)szNode);
        }
        return;
    }
    LoadString(hInst, IDS_NOSERVERFMT, szFormat, sizeof(szFormat));
    if (lstrlen(szFormat) + lstrlen(lpszApp) < cbReason)
        wsprintf(lpszReason, szFormat, (LPSTR)lpszApp);
}

static HCONV OpenConversation(HWND hWnd, LPCSTR lpszApp, LPCSTR lpszTopic)
{
    char szReason[400];
    HCONV hConv;
    WORD wDDEMLError;

    wDDEMLError = 0;
    hConv = BeginDDEConversation(hWnd, lpszApp, lpszTopic, &wDDEMLError);
    if (!hConv && wDDEMLError == DMLERR_NO_CONV_ESTABLISHED) {
        GetConnectReason(lpszApp, szReason, sizeof(szReason));
        ErrorMsgWithReason(wDDEMLError, szReason);
    } else if (!hConv && wDDEMLError) {
        ErrorMsg(wDDEMLError);
    }
    return hConv;
}

static BOOL CloseConversation(HWND hWnd, HCONV hConv)
{
    WORD wDDEMLError;

    /* Of a conversation whose server has gone only the handle is left to free: the failure
       that found it has been told already. */
    if (!IsConversationAlive(hConv)) {
        EndDDEConversation(hWnd, hConv, NULL);
        return TRUE;
    }
    wDDEMLError = 0;
    if (EndDDEConversation(hWnd, hConv, &wDDEMLError))
        return TRUE;
    if (wDDEMLError)
        ErrorMsg(wDDEMLError);
    return FALSE;
}

/* A transaction failed: when its conversation has ended meanwhile, the server has gone (its
   program, or the link to its node), which is what the user is told; otherwise the error. */
static void ShowTransactionError(HCONV hConv, WORD wDDEMLError)
{
    if (!IsConversationAlive(hConv))
        ErrorMsg(IDS_SERVERGONE);
    else if (wDDEMLError)
        ErrorMsg(wDDEMLError);
}

/* ---- The search conversation ---- */

/* Pokes the configuration text "%u %u %s" on item Configure of hConv; TRUE when it was taken. */
static BOOL PokeConfigure(HWND hWnd, HCONV hConv, WORD wSearchFlags, WORD wSearchDelay, LPCSTR lpszSearchPath)
{
    HSZ hszItem;
    HDDEDATA hData;
    HDDEDATA hddResult;
    WORD wDDEMLError;

    wDDEMLError = 0;
    hszItem = DdeCreateStringHandle(dwInstID, szConfigureItem, CP_WINANSI);
    wsprintf(szString, szConfigureFormat, wSearchFlags, wSearchDelay, (LPSTR)lpszSearchPath);
    hData = DdeCreateDataHandle(dwInstID, (LPBYTE)szString, (DWORD)lstrlen(szString) + 1, 0L, hszItem, CF_TEXT, 0);
    hddResult = DoTransaction(hWnd, (LPVOID)(uintptr_t)hData, 0xFFFFFFFFL, hConv, hszItem, CF_TEXT, XTYP_POKE,
                              dwTransactionTimeout, NULL, &wDDEMLError);
    if (!hddResult)
        ShowTransactionError(hConv, wDDEMLError);
    DdeFreeStringHandle(dwInstID, hszItem);
    return hddResult != 0;
}

BOOL DoDDESearchConfigure(HWND hWnd, WORD wSearchFlags, WORD wSearchDelay, LPCSTR lpszSearchPath)
{
    HCONV hConv;
    BOOL bTaken;

    hConv = OpenConversation(hWnd, szServiceName, szSearchTopic);
    if (!hConv)
        return FALSE;
    bTaken = PokeConfigure(hWnd, hConv, wSearchFlags, wSearchDelay, lpszSearchPath);
    if (!CloseConversation(hWnd, hConv))
        return FALSE;
    return bTaken;
}

/* A new search conversation first hands the server the configuration the client keeps: a
   server started (or started again) after it was configured has none, or another's. The delay
   goes as the Configure dialog sends it: 0 without continuous searches. */
static void SendCurrentConfigure(HWND hWnd, HCONV hConv)
{
    char szPath[PATHBUFFERSIZE];
    WORD wSearchFlags;
    WORD wSearchDelay;

    GetSearchParms(&wSearchFlags, &wSearchDelay, szPath);
    if (!(wSearchFlags & SF_CONTINUOUS))
        wSearchDelay = 0;
    PokeConfigure(hWnd, hConv, wSearchFlags, wSearchDelay, szPath);
}

/* Progress comes as a second advise loop on the search conversation; a server without the item
   refuses it, and the client then goes without. */
static void StartProgressAdvise(HWND hWnd, HCONV hConv)
{
    HSZ hszItem;
    WORD wDDEMLError;

    wDDEMLError = 0;
    hszItem = DdeCreateStringHandle(dwInstID, szProgressItem, CP_WINANSI);
    DoTransaction(hWnd, NULL, 0L, hConv, hszItem, CF_TEXT, XTYP_ADVSTART, dwTransactionTimeout, NULL, &wDDEMLError);
    DdeFreeStringHandle(dwInstID, hszItem);
}

HCONV BeginDDESearchConv(HWND hWnd)
{
    HCONV hConv;
    HSZ hszItem;
    HDDEDATA hddResult;
    WORD wDDEMLError;

    wDDEMLError = 0;
    hConv = GetSearchConvHandle();
    if (!hConv) {
        hConv = OpenConversation(hWnd, szServiceName, szSearchTopic);
        if (!hConv)
            return 0;
        SetSearchConvHandle(hConv);
        SendCurrentConfigure(hWnd, hConv);
    }

    if (bAdvise)
        return hConv;

    hszItem = DdeCreateStringHandle(dwInstID, szFindItem, CP_WINANSI);
    hddResult = DoTransaction(hWnd, NULL, 0L, hConv, hszItem, CF_TEXT, XTYP_ADVSTART, dwTransactionTimeout, NULL,
                              &wDDEMLError);
    if (!hddResult)
        ShowTransactionError(hConv, wDDEMLError);
    DdeFreeStringHandle(dwInstID, hszItem);

    if (hddResult) {
        bAdvise = TRUE;
        StartProgressAdvise(hWnd, hConv);
        return hConv;
    }
    EndDDESearchFind(hWnd, FALSE);
    return 0;
}

BOOL BeginDDESearchFind(HWND hWnd, LPCSTR lpszFindWhat)
{
    HCONV hConv;
    HSZ hszItem;
    HDDEDATA hData;
    HDDEDATA hddResult;
    WORD wDDEMLError;

    hConv = BeginDDESearchConv(hWnd);
    if (!hConv)
        return FALSE;

    wDDEMLError = 0;
    hszItem = DdeCreateStringHandle(dwInstID, szFindItem, CP_WINANSI);
    hData = DdeCreateDataHandle(dwInstID, (LPBYTE)lpszFindWhat, (DWORD)lstrlen(lpszFindWhat) + 1, 0L, hszItem,
                                CF_TEXT, 0);
    hddResult = DoTransaction(hWnd, (LPVOID)(uintptr_t)hData, 0xFFFFFFFFL, hConv, hszItem, CF_TEXT, XTYP_POKE,
                              dwTransactionTimeout, NULL, &wDDEMLError);
    if (!hddResult)
        ShowTransactionError(hConv, wDDEMLError);
    DdeFreeStringHandle(dwInstID, hszItem);
    if (!hddResult && !IsConversationAlive(hConv)) {
        /* The server's end has gone (its program, or the link to its machine): the user was told,
           and the next Find opens a new conversation, configured first, instead of failing on
           this one. */
        bAdvise = FALSE;
        EndDDESearchFind(hWnd, FALSE);
    }
    return hddResult != 0;
}

BOOL EndDDESearchFind(HWND hWnd, BOOL bAdvStop)
{
    HCONV hConv;
    HSZ hszItem;
    HDDEDATA hddResult;
    WORD wDDEMLError;

    hConv = GetSearchConvHandle();
    if (!hConv)
        return FALSE;

    wDDEMLError = 0;
    hddResult = (HDDEDATA)TRUE;
    /* A conversation whose server has gone has no advise loop left to stop. */
    if (bAdvStop && !IsConversationAlive(hConv)) {
        bAdvStop = FALSE;
        bAdvise = FALSE;
    }
    if (bAdvStop) {
        hszItem = DdeCreateStringHandle(dwInstID, szFindItem, CP_WINANSI);
        hddResult = DoTransaction(hWnd, NULL, 0L, hConv, hszItem, CF_TEXT, XTYP_ADVSTOP, dwTransactionTimeout,
                                  NULL, &wDDEMLError);
        if (!hddResult)
            ShowTransactionError(hConv, wDDEMLError);
        DdeFreeStringHandle(dwInstID, hszItem);
        bAdvise = FALSE;
    }

    if (!CloseConversation(hWnd, hConv))
        return FALSE;
    SetSearchConvHandle(0);
    SetSearchProgress(NULL);
    return hddResult != 0;
}

/* ---- The System topic queries of the DDE menu ---- */

typedef struct SystemQueryTag {
    WORD wCommand;
    LPCSTR lpszItem;
    WORD wResourceID; /* the explanatory text; 0 for the answer alone */
} SYSTEMQUERY;

static SYSTEMQUERY SystemQueries[] = {
    {IDM_DDE_TOPICS, "Topics", 1014},
    {IDM_DDE_SYSITEMS, "SysItems", 1015},
    {IDM_DDE_RETURNMESSAGE, "ReturnMessage", 1016},
    {IDM_DDE_STATUS, "Status", 1017},
    {IDM_DDE_FORMATS, "Formats", 1018},
    {IDM_DDE_HELP, "Help", 0},
};

static char szNoInformation[] = "(No information)";
static char szCaptionFormat[] = "%s Item";

/* The message of one answer: the explanatory text with the answer in place of its "%s", or the
   answer alone. The answer may be longer than szString (the Help text is), so the message goes
   into a block of its own size. */
static HGLOBAL ComposeAnswer(LPCSTR lpszFormat, LPCSTR lpszAnswer, DWORD dwAnswer)
{
    LPCSTR lpszMark;
    DWORD dwBefore;
    DWORD dwAfter;
    HGLOBAL hMessage;
    LPSTR lpszMessage;

    lpszMark = lpszFormat;
    while (lpszMark[0] && !(lpszMark[0] == '%' && lpszMark[1] == 's'))
        lpszMark++;
    dwBefore = (DWORD)(lpszMark - lpszFormat);
    if (!lpszMark[0])
        lpszMark = NULL;
    dwAfter = lpszMark ? (DWORD)lstrlen(lpszMark + 2) : 0;

    hMessage = GETMEM(dwBefore + (lpszMark ? dwAnswer : 0) + dwAfter + 1);
    if (!hMessage)
        return 0;
    lpszMessage = LOCKMEM(hMessage);
    if (!lpszMessage) {
        FREEMEM(hMessage);
        return 0;
    }
    memcpy(lpszMessage, lpszFormat, (size_t)dwBefore);
    if (lpszMark) {
        memcpy(lpszMessage + dwBefore, lpszAnswer, (size_t)dwAnswer);
        memcpy(lpszMessage + dwBefore + dwAnswer, lpszMark + 2, (size_t)dwAfter);
    }
    lpszMessage[dwBefore + (lpszMark ? dwAnswer : 0) + dwAfter] = '\0';
    UNLOCKMEM(hMessage);
    return hMessage;
}

BOOL DoDDESystemTopic(HWND hWnd, WPARAM wParam)
{
    char szCaption[32];
    char szFormat[256];
    SYSTEMQUERY* lpQuery;
    HCONV hConv;
    HSZ hszItem;
    HDDEDATA hddResult;
    LPSTR lpszOurData;
    DWORD dwLength;
    DWORD dwAnswer;
    WORD wDDEMLError;
    WORD wIndex;
    HGLOBAL hMessage;
    LPSTR lpszMessage;

    lpQuery = NULL;
    for (wIndex = 0; wIndex < sizeof(SystemQueries) / sizeof(SystemQueries[0]); wIndex++) {
        if (SystemQueries[wIndex].wCommand == wParam)
            lpQuery = &SystemQueries[wIndex];
    }
    if (!lpQuery)
        return FALSE;

    wDDEMLError = 0;
    hConv = OpenConversation(hWnd, szServiceName, szSystemTopic);
    if (!hConv)
        return FALSE;

    hszItem = DdeCreateStringHandle(dwInstID, lpQuery->lpszItem, CP_WINANSI);
    hddResult = DoTransaction(hWnd, NULL, 0L, hConv, hszItem, CF_TEXT, XTYP_REQUEST, dwTransactionTimeout, NULL,
                              &wDDEMLError);
    if (!hddResult)
        ShowTransactionError(hConv, wDDEMLError);
    DdeFreeStringHandle(dwInstID, hszItem);

    if (!CloseConversation(hWnd, hConv)) {
        if (hddResult)
            DdeFreeDataHandle(hddResult);
        return FALSE;
    }
    if (!hddResult)
        return FALSE;

    /* The answer's text ends at its zero byte or at the end of its data, whichever comes first. */
    dwLength = 0;
    lpszOurData = (LPSTR)DdeAccessData(hddResult, &dwLength);
    dwAnswer = 0;
    if (lpszOurData) {
        while (dwAnswer < dwLength && lpszOurData[dwAnswer])
            dwAnswer++;
    }

    wsprintf(szCaption, szCaptionFormat, (LPSTR)lpQuery->lpszItem);

    if (lpQuery->wResourceID) {
        if (!LoadString(hInst, lpQuery->wResourceID, szFormat, sizeof(szFormat)))
            lstrcpy(szFormat, "%s");
    } else {
        lstrcpy(szFormat, "%s");
    }
    hMessage = dwAnswer ? ComposeAnswer(szFormat, lpszOurData, dwAnswer)
                        : ComposeAnswer(szFormat, szNoInformation, (DWORD)lstrlen(szNoInformation));
    lpszMessage = hMessage ? LOCKMEM(hMessage) : NULL;

    MessageBox(GetFocus(), lpszMessage ? lpszMessage : szNoInformation, szCaption, MB_OK | MB_ICONINFORMATION);

    if (hMessage) {
        if (lpszMessage)
            UNLOCKMEM(hMessage);
        FREEMEM(hMessage);
    }
    if (lpszOurData)
        DdeUnaccessData(hddResult);
    DdeFreeDataHandle(hddResult);
    return TRUE;
}

/* ---- The Program Manager group "Files Found" ---- */

static char szProgman[] = "PROGMAN";
static char szGroupName[] = "Files Found";
static LPCSTR lpszCmds[] = {
    "[CreateGroup(%s)]",
    "[ShowGroup(%s,1)]",
    "[AddItem(%s,%s,%s)]",
    NULL,
};

/* Case-insensitive comparison of the first wLength characters, as DDEML compares names. */
static BOOL BeginsWithIgnoringCase(LPCSTR lpszText, LPCSTR lpszStart, int nLength)
{
    int n;
    char c1;
    char c2;

    for (n = 0; n < nLength; n++) {
        c1 = lpszText[n];
        c2 = lpszStart[n];
        if (c1 >= 'a' && c1 <= 'z')
            c1 = (char)(c1 - 'a' + 'A');
        if (c2 >= 'a' && c2 <= 'z')
            c2 = (char)(c2 - 'a' + 'A');
        if (c1 != c2)
            return FALSE;
    }
    return TRUE;
}

/* Program Manager reads a comma, a parenthesis, a bracket or a double quote in an argument as
   the end of it, so an argument holding one goes in double quotes (a quote written twice); any
   other argument goes as it is. Returns the length written, or -1 when it does not fit. */
static int QuoteArgument(LPSTR lpszOut, int nRoom, LPCSTR lpszArg)
{
    LPCSTR lpsz;
    BOOL bQuote;
    int n;

    bQuote = FALSE;
    for (lpsz = lpszArg; *lpsz; lpsz++) {
        if (*lpsz == ',' || *lpsz == '(' || *lpsz == ')' || *lpsz == '[' || *lpsz == ']' || *lpsz == '"')
            bQuote = TRUE;
    }
    n = 0;
    if (bQuote) {
        if (n + 1 >= nRoom)
            return -1;
        lpszOut[n++] = '"';
    }
    for (lpsz = lpszArg; *lpsz; lpsz++) {
        if (n + (*lpsz == '"' ? 2 : 1) >= nRoom)
            return -1;
        if (*lpsz == '"')
            lpszOut[n++] = '"';
        lpszOut[n++] = *lpsz;
    }
    if (bQuote) {
        if (n + 1 >= nRoom)
            return -1;
        lpszOut[n++] = '"';
    }
    lpszOut[n] = '\0';
    return n;
}

/* Fills szString with command wIndex for the file; FALSE when it does not fit. */
static BOOL FormatGroupCommand(WORD wIndex, LPCSTR lpszFilePathName)
{
    char szPath[2 * PATHBUFFERSIZE + 3];
    char szTitle[2 * PATHBUFFERSIZE + 3];
    char szIcon[2 * PATHBUFFERSIZE + 3];
    char szFilePathName[PATHBUFFERSIZE];

    if (wIndex < 2) {
        wsprintf(szString, lpszCmds[wIndex], (LPSTR)szGroupName);
        return TRUE;
    }
    if (lstrlen(lpszFilePathName) >= PATHBUFFERSIZE)
        return FALSE;
    lstrcpy(szFilePathName, lpszFilePathName);
    if (QuoteArgument(szPath, sizeof(szPath), szFilePathName) < 0 ||
        QuoteArgument(szTitle, sizeof(szTitle), GetBaseName(szFilePathName)) < 0 ||
        QuoteArgument(szIcon, sizeof(szIcon), GetIconPath()) < 0)
        return FALSE;
    if (lstrlen(szPath) + lstrlen(szTitle) + lstrlen(szIcon) + 14 >= STRINGBUFFERSIZE)
        return FALSE;
    wsprintf(szString, lpszCmds[wIndex], (LPSTR)szPath, (LPSTR)szTitle, (LPSTR)szIcon);
    return TRUE;
}

BOOL ProcessFoundFile(HWND hWnd, LPCSTR lpszFilePathName)
{
    WORD wSearchFlags;
    HCONV hConv;
    HSZ hszItem;
    HDDEDATA hddResult;
    HDDEDATA hData;
    HGLOBAL hOurData;
    LPSTR lpszOurData;
    LPSTR lpsz;
    DWORD dwLength;
    int nFilePathNameLength;
    BOOL bGroupIconFound;
    WORD wIndex;
    WORD wDDEMLError;

    SendMessage(hWnd, WM_USER, 0, (LPARAM)lpszFilePathName);

    GetSearchParms(&wSearchFlags, NULL, NULL);
    if (!(wSearchFlags & SF_PROGMANGROUP))
        return TRUE;

    wDDEMLError = 0;
    hConv = OpenConversation(hWnd, szProgman, szProgman);
    if (!hConv)
        return FALSE;

    hszItem = DdeCreateStringHandle(dwInstID, szGroupName, CP_WINANSI);
    hddResult = DoTransaction(hWnd, NULL, 0L, hConv, hszItem, CF_TEXT, XTYP_REQUEST, dwTransactionTimeout, NULL,
                              &wDDEMLError);
    DdeFreeStringHandle(dwInstID, hszItem);

    bGroupIconFound = FALSE;
    if (!wDDEMLError && hddResult) {
        hOurData = 0;
        dwLength = 0;
        lpszOurData = DoGetData(hddResult, &hOurData, &dwLength, TRUE);
        DdeFreeDataHandle(hddResult);
        if (lpszOurData && dwLength) {
            /* The scan below stops at a zero byte; the answer's last byte is made one. */
            lpszOurData[dwLength - 1] = '\0';
            nFilePathNameLength = lstrlen(lpszFilePathName);
            lpsz = lpszOurData;
            for (;;) {
                while (*lpsz && *lpsz != '\n')
                    lpsz++;
                if (!*lpsz || !*++lpsz)
                    break;
                while (*lpsz && *lpsz != ',')
                    lpsz++;
                if (!*lpsz)
                    break;
                while (*lpsz && *lpsz != '"')
                    lpsz++;
                if (!*lpsz || !*++lpsz)
                    break;
                if (lstrlen(lpsz) >= nFilePathNameLength &&
                    BeginsWithIgnoringCase(lpsz, lpszFilePathName, nFilePathNameLength)) {
                    bGroupIconFound = TRUE;
                    break;
                }
            }
        }
        if (hOurData) {
            if (lpszOurData)
                UNLOCKMEM(hOurData);
            FREEMEM(hOurData);
        }
    } else if (hddResult) {
        DdeFreeDataHandle(hddResult);
    }

    if (!bGroupIconFound) {
        for (wIndex = 0; lpszCmds[wIndex]; wIndex++) {
            /* A path too long for a command stays in the list only. */
            if (!FormatGroupCommand(wIndex, lpszFilePathName))
                break;
            hData = DdeCreateDataHandle(dwInstID, (LPBYTE)szString, (DWORD)lstrlen(szString) + 1, 0L, 0, CF_TEXT, 0);
            wDDEMLError = 0;
            if (!DoTransaction(hWnd, (LPVOID)(uintptr_t)hData, 0xFFFFFFFFL, hConv, 0, CF_TEXT, XTYP_EXECUTE,
                               dwTransactionTimeout, NULL, &wDDEMLError) &&
                wDDEMLError)
                ErrorMsg(wDDEMLError);
        }
    }

    if (!CloseConversation(hWnd, hConv))
        return FALSE;
    return TRUE;
}
