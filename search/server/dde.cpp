// dde: the server's DDE side. One callback answers every transaction: it handles connections and
// DDEML errors itself and hands everything else to the action of the addressed topic and item,
// found in the tables below. A refusal is always the zero value of the transaction's class.
#include "ferretsv.h"

#include <cstdint>

HSZ hszAppName;
HSZ hszProgressItem; // "Progress", for the search engine's advises

/* ---- The actions ---- */

static HDDEDATA FAR PASCAL SATopics(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SAItems(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SARtnMsg(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SAStatus(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SAFormats(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SAHelp(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SAConfigure(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SAFind(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);
static HDDEDATA FAR PASCAL SAProgress(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD, LPVOID);

/* ---- The tables: constant but for their handles ---- */

static ITEMINFO SystemTopicItems[] = {
    {"Topics", 0, SATopics},
    {"SysItems", 0, SAItems},
    {"ReturnMessage", 0, SARtnMsg},
    {"Status", 0, SAStatus},
    {"Formats", 0, SAFormats},
    {"Help", 0, SAHelp},
    {NULL, 0, NULL},
};

/* Progress answers, but TopicItemList names only the three items every client knows: a peer
   that reads the list whole, or counts it, sees what it always saw. */
static ITEMINFO SearchTopicItems[] = {
    {"TopicItemList", 0, SAItems},
    {"Configure", 0, SAConfigure},
    {"Find", 0, SAFind},
    {"Progress", 0, SAProgress},
    {NULL, 0, NULL},
};

static TOPICINFO Topics[] = {
    {"System", 0, SystemTopicItems},
    {"Search", 0, SearchTopicItems},
    {NULL, 0, NULL},
};

static const WORD Formats[] = {CF_TEXT, 0};

static char szRtnMsg[256]; // nothing writes it: "ReturnMessage" answers the empty text

static const char szHelpTextFormat[] =
    "The supported topics are:\r\n"
    "%s: Generic DDE server services.\r\n"
    "%s: Text search services.\r\n"
    "\n"
    "The supported %s items are:\r\n"
    "%s: Get a topic list.\r\n"
    "%s: Get an item list for this topic.\r\n"
    "%s: Get info about the last WM_DDE_ACK sent.\r\n"
    "%s: Get server status.\r\n"
    "%s: Get a format list.\r\n"
    "%s: Get help info (print this message).\r\n"
    "\n"
    "The supported %s items are:\r\n"
    "%s: Get an item list for this topic.\r\n"
    "%s: Set search config parms.\r\n"
    "%s: Search files for a given string.\r\n";

static const char szTab[] = "\t";
static const char szEnd[] = "";

/* ---- Set-up and clean-up of the handles ---- */

void FAR PASCAL InitTopicsAndItems(void)
{
    hszAppName = DdeCreateStringHandle(dwInstID, szAppName, CP_WINANSI);
    hszSearchTopic = DdeCreateStringHandle(dwInstID, "Search", CP_WINANSI);
    hszFindItem = DdeCreateStringHandle(dwInstID, "Find", CP_WINANSI);
    hszProgressItem = DdeCreateStringHandle(dwInstID, "Progress", CP_WINANSI);
    for (TOPICINFO FAR* lpTopic = Topics; lpTopic->lpItemInfo; ++lpTopic) {
        lpTopic->hszTopic = DdeCreateStringHandle(dwInstID, lpTopic->lpszTopic, CP_WINANSI);
        for (ITEMINFO FAR* lpItem = lpTopic->lpItemInfo; lpItem->lpServerAction; ++lpItem)
            lpItem->hszItem = DdeCreateStringHandle(dwInstID, lpItem->lpszItem, CP_WINANSI);
    }
}

static void FreeHsz(HSZ FAR* lphsz)
{
    if (*lphsz)
        DdeFreeStringHandle(dwInstID, *lphsz);
    *lphsz = 0;
}

void FAR PASCAL CleanupTopicsAndItems(void)
{
    for (TOPICINFO FAR* lpTopic = Topics; lpTopic->lpItemInfo; ++lpTopic) {
        FreeHsz(&lpTopic->hszTopic);
        for (ITEMINFO FAR* lpItem = lpTopic->lpItemInfo; lpItem->lpServerAction; ++lpItem)
            FreeHsz(&lpItem->hszItem);
    }
    FreeHsz(&hszProgressItem);
    FreeHsz(&hszFindItem);
    FreeHsz(&hszSearchTopic);
    FreeHsz(&hszAppName);
}

/* ---- The callback ---- */

// Two string handles name the same text (handles of one name are equal; the comparison also
// holds across capitals). A zero handle equals only zero.
static BOOL SameHsz(HSZ hsz1, HSZ hsz2)
{
    if (hsz1 == hsz2)
        return TRUE;
    return hsz1 && hsz2 && DdeCmpStringHandles(hsz1, hsz2) == 0;
}

BOOL FAR PASCAL CheckTopicAndFormat(HSZ hszTopic, UINT wFmt)
{
    if (hszTopic) {
        TOPICINFO FAR* lpTopic = Topics;
        for (;; ++lpTopic) {
            if (lpTopic->lpItemInfo && SameHsz(lpTopic->hszTopic, hszTopic))
                break;
            if (!lpTopic->lpItemInfo)
                return FALSE;
        }
    }
    if (wFmt == 0)
        return TRUE;
    for (const WORD* lpw = Formats; *lpw; ++lpw)
        if (*lpw == wFmt)
            return TRUE;
    return FALSE;
}

BOOL FAR PASCAL IsMatchingConvContext(CONVCONTEXT FAR* pccInfo)
{
    if (!pccInfo)
        return ccInfo.dwSecurity == 0 && ccInfo.iCodePage == CP_WINANSI;
    return pccInfo->wFlags == ccInfo.wFlags && pccInfo->iCodePage == ccInfo.iCodePage
        && pccInfo->dwSecurity == ccInfo.dwSecurity;
}

static CONVCONTEXT FAR* ContextOf(DWORD dwData1)
{
    return (CONVCONTEXT FAR*)(uintptr_t)dwData1;
}

// The answer to a wildcard connection: a (service, topic) pair for each matching topic, then a
// pair of zero handles.
static HDDEDATA WildConnect(UINT wFmt, HSZ hszTopic, HSZ hszService, DWORD dwData1)
{
    HSZPAIR hszPair;
    HDDEDATA hddResult;
    WORD wHSZPairOffset = 0;

    if (hszService && !SameHsz(hszService, hszAppName))
        return 0;
    if (!IsMatchingConvContext(ContextOf(dwData1)))
        return 0;
    hddResult = DdeCreateDataHandle(dwInstID, NULL, sizeof(HSZPAIR), 0, 0, wFmt, 0);
    if (!hddResult)
        return 0;
    for (TOPICINFO FAR* lpTopic = Topics; lpTopic->lpItemInfo; ++lpTopic) {
        if (hszTopic && !SameHsz(lpTopic->hszTopic, hszTopic))
            continue;
        hszPair.hszSvc = hszAppName;
        hszPair.hszTopic = lpTopic->hszTopic;
        hddResult = DdeAddData(hddResult, (LPBYTE)&hszPair, sizeof(HSZPAIR),
                               (DWORD)wHSZPairOffset * sizeof(HSZPAIR));
        if (!hddResult)
            return 0;
        ++wHSZPairOffset;
    }
    hszPair.hszSvc = 0;
    hszPair.hszTopic = 0;
    return DdeAddData(hddResult, (LPBYTE)&hszPair, sizeof(HSZPAIR), (DWORD)wHSZPairOffset * sizeof(HSZPAIR));
}

HDDEDATA CALLBACK DDEServerCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    DWORD dwData1, DWORD dwData2)
{
    LPVOID lpExtraParms = NULL;
    HDDEDATA hddResult;

    if (!CheckTopicAndFormat(hsz1, wFmt))
        return 0;

    switch (wType) {
    case XTYP_CONNECT:
        return (HDDEDATA)(IsMatchingConvContext(ContextOf(dwData1)) ? TRUE : FALSE);

    case XTYP_WILDCONNECT:
        return WildConnect(wFmt, hsz1, hsz2, dwData1);

    case XTYP_REQUEST: {
        // The topic list leaves out the topic it is asked on.
        HSZ hszSystem = DdeCreateStringHandle(dwInstID, "System", CP_WINANSI);
        HSZ hszTopics = DdeCreateStringHandle(dwInstID, "Topics", CP_WINANSI);
        if (SameHsz(hsz1, hszSystem) && SameHsz(hsz2, hszTopics))
            lpExtraParms = (LPVOID)"System";
        FreeHsz(&hszSystem);
        FreeHsz(&hszTopics);
        break;
    }

    case XTYP_DISCONNECT:
        // Nobody is left to fetch what this conversation's texts would find.
        EndConversationSearch(hConv);
        return 0;

    case XTYP_ERROR:
        ErrorMsg(IDS_DMLERR_SYS_ERROR);
        DdeAbandonTransaction(dwInstID, 0, 0);
        SendMessage(hWndMaster, WM_CLOSE, 0, 0);
        return 0;

    default:
        break;
    }

    for (TOPICINFO FAR* lpTopic = Topics; lpTopic->lpItemInfo; ++lpTopic) {
        if (!SameHsz(lpTopic->hszTopic, hsz1))
            continue;
        for (ITEMINFO FAR* lpItem = lpTopic->lpItemInfo; lpItem->lpServerAction; ++lpItem) {
            if (!SameHsz(lpItem->hszItem, hsz2))
                continue;
            hddResult = lpItem->lpServerAction(wType, wFmt, hConv, hsz1, hsz2, hData, dwData1, dwData2,
                                               lpExtraParms);
            switch (wType & XCLASS_MASK) {
            case XCLASS_BOOL:
                return (HDDEDATA)(hddResult ? TRUE : FALSE);
            case XCLASS_DATA:
                return hddResult;
            case XCLASS_FLAGS:
                return (HDDEDATA)(hddResult ? DDE_FACK : DDE_FNOTPROCESSED);
            default:
                return 0;
            }
        }
    }
    return 0;
}

/* ---- System topic ---- */

static HDDEDATA TextData(LPCSTR lpszText, HSZ hszItem, UINT wFmt)
{
    return DdeCreateDataHandle(dwInstID, (LPBYTE)lpszText, (DWORD)lstrlen(lpszText) + 1, 0, hszItem, wFmt, 0);
}

// A list of names joined by tabs, with the zero byte behind the last; lpszLeaveOut (exact
// comparison) is left out. An empty list answers the empty text.
static HDDEDATA NameList(LPCSTR FAR* lplpszNames, int nNames, LPCSTR lpszLeaveOut, HSZ hszItem, UINT wFmt)
{
    HDDEDATA hdd = DdeCreateDataHandle(dwInstID, NULL, 1, 0, hszItem, wFmt, 0);
    DWORD dwOffset = 0;
    DWORD dwLength;

    if (!hdd)
        return 0;
    for (int i = 0; i < nNames; ++i) {
        if (lpszLeaveOut && lstrcmp(lplpszNames[i], lpszLeaveOut) == 0)
            continue;
        dwLength = (DWORD)lstrlen(lplpszNames[i]);
        hdd = DdeAddData(hdd, (LPBYTE)lplpszNames[i], dwLength, dwOffset);
        if (!hdd)
            return 0;
        dwOffset += dwLength;
        hdd = DdeAddData(hdd, (LPBYTE)szTab, 1, dwOffset);
        if (!hdd)
            return 0;
        dwOffset += 1;
    }
    // Back onto the last tab, which the terminator replaces.
    return DdeAddData(hdd, (LPBYTE)szEnd, 1, dwOffset ? dwOffset - 1 : 0);
}

static HDDEDATA FAR PASCAL SATopics(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    LPCSTR lpszNames[sizeof(Topics) / sizeof(Topics[0])];
    int nNames = 0;
    if (wType != XTYP_REQUEST)
        return 0;
    for (TOPICINFO FAR* lpTopic = Topics; lpTopic->lpItemInfo; ++lpTopic)
        lpszNames[nNames++] = lpTopic->lpszTopic;
    return NameList(lpszNames, nNames, (LPCSTR)lpExtraParms, hsz2, wFmt);
}

static HDDEDATA FAR PASCAL SAItems(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                   DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    LPCSTR lpszNames[16];
    int nNames = 0;
    TOPICINFO FAR* lpTopic = Topics;

    if (wType != XTYP_REQUEST)
        return 0;
    for (; lpTopic->lpItemInfo; ++lpTopic)
        if (SameHsz(lpTopic->hszTopic, hsz1))
            break;
    if (!lpTopic->lpItemInfo)
        return 0;
    for (ITEMINFO FAR* lpItem = lpTopic->lpItemInfo; lpItem->lpServerAction && nNames < 16; ++lpItem)
        if (lpItem->lpServerAction != SAProgress)
            lpszNames[nNames++] = lpItem->lpszItem;
    return NameList(lpszNames, nNames, NULL, hsz2, wFmt);
}

static HDDEDATA FAR PASCAL SARtnMsg(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    if (wType != XTYP_REQUEST)
        return 0;
    return TextData(szRtnMsg, hsz2, wFmt);
}

static HDDEDATA FAR PASCAL SAStatus(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    if (wType != XTYP_REQUEST)
        return 0;
    return TextData("Ready", hsz2, wFmt);
}

static HDDEDATA FAR PASCAL SAFormats(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                     DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    int nLength;
    if (wType != XTYP_REQUEST)
        return 0;
    nLength = wsprintfn(szString, cbString, "%u", Formats[0]);
    for (const WORD* lpw = Formats + 1; *lpw; ++lpw)
        nLength += wsprintfn(szString + nLength, cbString - nLength, "\t%u", *lpw);
    return TextData(szString, hsz2, wFmt);
}

static HDDEDATA FAR PASCAL SAHelp(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                  DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    if (wType != XTYP_REQUEST)
        return 0;
    wsprintfn(szString, cbString, szHelpTextFormat, "System", "Search", "System",
              "Topics", "SysItems", "ReturnMessage", "Status",
              "Formats", "Help", "Search", "TopicItemList", "Configure", "Find");
    return TextData(szString, hsz2, wFmt);
}

/* ---- Search topic ---- */

// Copies poke data into szString as a text. Data longer than the buffer are refused; data with
// no zero byte are taken up to their end, and refused when that leaves no room for the zero.
static BOOL ReadPokeText(HDDEDATA hData)
{
    DWORD dwSize = DdeGetData(hData, NULL, 0, 0);
    DWORD dwCopied;

    if (dwSize > (DWORD)cbString)
        return FALSE;
    dwCopied = dwSize ? DdeGetData(hData, (LPBYTE)szString, (DWORD)cbString, 0) : 0;
    if (dwCopied != dwSize)
        return FALSE;
    for (DWORD i = 0; i < dwCopied; ++i)
        if (szString[i] == '\0')
            return TRUE;
    if (dwCopied >= (DWORD)cbString)
        return FALSE;
    szString[dwCopied] = '\0';
    return TRUE;
}

static BOOL IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One space-separated field read as a number: leading blanks, an optional sign, digits; kept in
// 16 bits. Moves *lplpsz behind the field and the spaces after it.
static WORD ReadNumberField(LPSTR FAR* lplpsz)
{
    LPSTR lpsz = *lplpsz;
    WORD wValue = 0;
    BOOL bNegative = FALSE;

    while (IsBlank(*lpsz))
        ++lpsz;
    if (*lpsz == '+' || *lpsz == '-')
        bNegative = *lpsz++ == '-';
    while (*lpsz >= '0' && *lpsz <= '9')
        wValue = (WORD)(wValue * 10 + (*lpsz++ - '0'));
    while (*lpsz && *lpsz != ' ')
        ++lpsz;
    while (*lpsz == ' ')
        ++lpsz;
    *lplpsz = lpsz;
    return bNegative ? (WORD)(0 - wValue) : wValue;
}

// Splits a configuration text, "flags delay path", at runs of spaces. A missing number reads
// as 0 and a missing path is the empty one. The path ends at the next space, where a zero byte
// is written into the text; *lplpszPath points into it.
void FAR PASCAL ReadConfigureText(LPSTR lpszText, WORD FAR* lpwFlags, WORD FAR* lpwDelay, LPSTR FAR* lplpszPath)
{
    LPSTR lpsz = lpszText;

    while (*lpsz == ' ')
        ++lpsz;
    *lpwFlags = ReadNumberField(&lpsz);
    *lpwDelay = ReadNumberField(&lpsz);
    *lplpszPath = lpsz;
    while (*lpsz && *lpsz != ' ')
        ++lpsz;
    *lpsz = '\0';
}

static HDDEDATA FAR PASCAL SAConfigure(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                       DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    WORD wSearchFlags;
    WORD wSearchDelay;
    LPSTR lpszPath;

    if (wType != XTYP_POKE)
        return 0;
    if (!ReadPokeText(hData))
        return 0;

    ReadConfigureText(szString, &wSearchFlags, &wSearchDelay, &lpszPath);
    ResetSearch(RS_ALL); // every search stops, whether the new settings are taken or not
    return (HDDEDATA)SetSearchInfo(wSearchFlags, wSearchDelay, lpszPath);
}

static HDDEDATA FAR PASCAL SAFind(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                  DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    LPSTR lpszFoundFileName;

    switch (wType) {
    case XTYP_ADVSTART:
        return 1;

    case XTYP_ADVREQ:
        lpszFoundFileName = GetFoundFileName(hConv);
        if (!lpszFoundFileName)
            return 0;
        return TextData(lpszFoundFileName, hsz2, CF_TEXT); // always text, whatever the link names

    case XTYP_POKE:
        if (!ReadPokeText(hData))
            return 0;
        if (!SetSearchString(hConv, szString))
            return 0;
        InitSearch(hsz1, hsz2); // an invalid path is found out by the search, which finds nothing
        return 1;

    case XTYP_ADVSTOP:
        return 1;

    default:
        return 0;
    }
}

// Where the search is, for this conversation: asked for, or advised whenever it changes (no
// more often than the search engine posts it).
static HDDEDATA FAR PASCAL SAProgress(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                      DWORD dwData1, DWORD dwData2, LPVOID lpExtraParms)
{
    switch (wType) {
    case XTYP_ADVSTART:
    case XTYP_ADVSTOP:
        return 1;
    case XTYP_REQUEST:
    case XTYP_ADVREQ:
        return TextData(GetProgressText(hConv), hsz2, CF_TEXT);
    default:
        return 0;
    }
}
