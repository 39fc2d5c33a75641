/* dde: the client's conversation layer over DDEML and its DDE callback. */
#include "ferretui.h"

// Wraps DDEML for the client: it creates the shared string handles, opens and closes
// conversations, runs transactions and copies out their data. In the other direction
// DDEClientCallback receives advise data, passing found file names to ProcessFoundFile and
// progress texts to SetSearchProgress. Both directions rely on dwInstID, which has to hold an
// initialized DDEML instance before any of these functions runs. The handle kept by
// SetSearchConvHandle tells the callback which conversation's progress counts.
DWORD dwInstID;
CONVCONTEXT ccInfo = {sizeof(CONVCONTEXT), 0, 0, 0, 0L, 0L};
HSZ hszSearchTopic;
HSZ hszFindItem;
HSZ hszProgressItem;
BOOL bServerTerminated;

static HCONV hSearchConv;

static char szSearchTopic[] = "Search";
static char szFindItem[] = "Find";
static char szProgressItem[] = "Progress";
static char szServerBaseName[] = "Ferret Server";

void InitTopicsAndItems(void)
{
    hszSearchTopic = DdeCreateStringHandle(dwInstID, szSearchTopic, CP_WINANSI);
    hszFindItem = DdeCreateStringHandle(dwInstID, szFindItem, CP_WINANSI);
    hszProgressItem = DdeCreateStringHandle(dwInstID, szProgressItem, CP_WINANSI);
}

// Each handle is zeroed once freed, so a second call does nothing. It has to run while dwInstID is
// still a live instance.
void CleanupTopicsAndItems(void)
{
    if (hszProgressItem) {
        DdeFreeStringHandle(dwInstID, hszProgressItem);
        hszProgressItem = 0;
    }
    if (hszFindItem) {
        DdeFreeStringHandle(dwInstID, hszFindItem);
        hszFindItem = 0;
    }
    if (hszSearchTopic) {
        DdeFreeStringHandle(dwInstID, hszSearchTopic);
        hszSearchTopic = 0;
    }
}

// Returns 0 on failure; the error code is stored only if the caller passed a place for it.
HCONV BeginDDEConversation(HWND hWnd, LPCSTR lpszApp, LPCSTR lpszTopic, LPWORD lpwDDEMLError)
{
    HSZ hszApp;
    HSZ hszTopic;
    HCONV hConv;

    hszApp = DdeCreateStringHandle(dwInstID, lpszApp, CP_WINANSI);
    if (!hszApp) {
        if (lpwDDEMLError)
            *lpwDDEMLError = (WORD)DdeGetLastError(dwInstID);
        return 0;
    }
    hszTopic = DdeCreateStringHandle(dwInstID, lpszTopic, CP_WINANSI);
    if (!hszTopic) {
        DdeFreeStringHandle(dwInstID, hszApp);
        if (lpwDDEMLError)
            *lpwDDEMLError = (WORD)DdeGetLastError(dwInstID);
        return 0;
    }

    hConv = DdeConnect(dwInstID, hszApp, hszTopic, &ccInfo);
    if (!hConv && lpwDDEMLError)
        *lpwDDEMLError = (WORD)DdeGetLastError(dwInstID);

    // The names are needed only for connecting, so both handles are released whether or not the
    // connection was made.
    DdeFreeStringHandle(dwInstID, hszTopic);
    DdeFreeStringHandle(dwInstID, hszApp);
    return hConv;
}

BOOL EndDDEConversation(HWND hWnd, HCONV hConv, LPWORD lpwDDEMLError)
{
    BOOL bResult;

    bResult = DdeDisconnect(hConv);
    if (!bResult && lpwDDEMLError)
        *lpwDDEMLError = (WORD)DdeGetLastError(dwInstID);
    return bResult;
}

// The result depends on the mode: an asynchronous call returns just success or failure and puts
// the transaction identifier in *lpdwResult, while a synchronous one returns the data handle or
// status itself. lpwDDEMLError must not be null, unlike in the conversation functions above.
HDDEDATA DoTransaction(HWND hWnd, LPVOID lpvData, DWORD dwData, HCONV hConv, HSZ hszItem, UINT wFormat,
                       UINT wType, DWORD dwTimeout, LPDWORD lpdwResult, LPWORD lpwDDEMLError)
{
    HDDEDATA hddResult;

    // Without a place for the identifier, the started transaction could not be tied to its window
    // below. This refusal sets no error code.
    if (!lpdwResult && dwTimeout == TIMEOUT_ASYNC)
        return 0;

    hddResult = DdeClientTransaction((LPBYTE)lpvData, dwData, hConv, hszItem, wFormat, wType, dwTimeout, lpdwResult);

    if (dwTimeout == TIMEOUT_ASYNC) {
        // Stores the window with this one transaction, not with the whole conversation, so it can
        // be fetched again by the transaction identifier.
        if (hddResult)
            DdeSetUserHandle(hConv, *lpdwResult, (DWORD)hWnd);
        else
            *lpwDDEMLError = (WORD)DdeGetLastError(dwInstID);
    } else {
        *lpwDDEMLError = (WORD)DdeGetLastError(dwInstID);
    }
    return hddResult;
}

LPSTR DoGetData(HDDEDATA hData, HGLOBAL FAR* lphData, LPDWORD lpdwLength, BOOL bLock)
{
    DWORD dwLength;
    LPSTR lpszData;

    if (!lphData || !lpdwLength || !hData)
        return NULL;

    // With no buffer, DdeGetData copies nothing and returns the size of the data; the second call
    // below then copies exactly that many bytes. Empty data yield NULL before anything is
    // allocated.
    dwLength = DdeGetData(hData, NULL, 0L, 0L);
    if (dwLength == 0)
        return NULL;

    *lphData = GETMEM(dwLength);
    if (!*lphData)
        return NULL;

    lpszData = LOCKMEM(*lphData);
    if (!lpszData)
        return NULL;

    *lpdwLength = DdeGetData(hData, (LPBYTE)lpszData, dwLength, 0L);

    if (!bLock)
        UNLOCKMEM(*lphData);
    return lpszData;
}

HCONV GetSearchConvHandle(void)
{
    return hSearchConv;
}

void SetSearchConvHandle(HCONV hConv)
{
    hSearchConv = hConv;
}

/* A text that ends within its data: advise data are one zero-terminated name. */
static BOOL IsTerminatedText(LPCSTR lpszData, DWORD dwLength)
{
    DWORD dw;

    // Looks at no byte beyond dwLength, so data of length 0 count as unterminated.
    for (dw = 0; dw < dwLength; dw++) {
        if (lpszData[dw] == '\0')
            return TRUE;
    }
    return FALSE;
}

HDDEDATA CALLBACK DDEClientCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    DWORD dwData1, DWORD dwData2)
{
    CONVINFO ConvInfo;
    LPSTR lpszOurData;
    DWORD dwLength;
    WORD wDDEMLError;
    HSZ hszService;
    BOOL bProgress;

    // Some callbacks, XTYP_UNREGISTER among them, come without a conversation and must skip this
    // query. One whose conversation can no longer be queried is dropped here.
    if (hConv) {
        ConvInfo.cb = sizeof(CONVINFO);
        if (!DdeQueryConvInfo(hConv, QID_SYNC, &ConvInfo))
            return 0;
    }

    switch (wType) {
    case XTYP_ADVDATA:
        if (!hData)
            return (HDDEDATA)DDE_FACK;
        if (DdeCmpStringHandles(hsz1, hszSearchTopic) != 0)
            return (HDDEDATA)DDE_FNOTPROCESSED;
        // For advise data hsz1 is the topic and hsz2 the item. If the progress handle could not be
        // created, it is 0 and nothing counts as progress, while found files still get through.
        bProgress = hszProgressItem && DdeCmpStringHandles(hsz2, hszProgressItem) == 0;
        if (!bProgress && DdeCmpStringHandles(hsz2, hszFindItem) != 0)
            return (HDDEDATA)DDE_FNOTPROCESSED;
        lpszOurData = (LPSTR)DdeAccessData(hData, &dwLength);
        if (!lpszOurData)
            return 0;
        /* A datum that does not end within its length is no file name: refused, not read past. */
        if (!IsTerminatedText(lpszOurData, dwLength)) {
            DdeUnaccessData(hData);
            return (HDDEDATA)DDE_FNOTPROCESSED;
        }
        /* Progress of the search conversation only: a stale conversation's last word is not
           the search's. */
        if (!bProgress)
            ProcessFoundFile(hWndMaster, lpszOurData);
        else if (hConv == hSearchConv)
            SetSearchProgress(lpszOurData);
        // Ends the access begun by DdeAccessData; lpszOurData is not to be used after this, so
        // both receivers must be done with the text or have copied it.
        DdeUnaccessData(hData);
        return (HDDEDATA)DDE_FACK;

    case XTYP_XACT_COMPLETE:
        wDDEMLError = (WORD)DdeGetLastError(dwInstID);
        if (wDDEMLError)
            ErrorMsg(wDDEMLError);
        return 0;

    case XTYP_UNREGISTER:
        // Here hsz1 is the base service name of the server going away. The comparison is made with
        // a handle created for the moment, and other services that unregister leave
        // bServerTerminated alone.
        hszService = DdeCreateStringHandle(dwInstID, szServerBaseName, CP_WINANSI);
        if (hszService && DdeCmpStringHandles(hsz1, hszService) == 0)
            bServerTerminated = TRUE;
        if (hszService)
            DdeFreeStringHandle(dwInstID, hszService);
        return 0;

    default:
        return 0;
    }
}
