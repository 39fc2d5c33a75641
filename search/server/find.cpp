// find: the text search engine and the found-file queue.
//
// Up to eight search texts, each tagged with the conversation that registered it, are looked for
// in the files of one configured directory. The search advances one step per idle moment of the
// program: at most one chunk of 16384 bytes of one file. Each occurrence queues the file's full
// name for the text's conversation and posts an advise on ("Search", "Find"); DDEML then fetches
// the names through XTYP_ADVREQ (GetFoundFileName).
//
// Two choices of ours: an empty search text is refused (it would occur at every byte of every
// file), and an empty configured path searches nothing (the pass finds no file and ends).
#include "ferretsv.h"
#include "foerr.h"

typedef struct SearchStringInfoTag {
    HCONV hConv; /* 0: a free slot */
    char szSearchString[SEARCHSTRINGSIZE];
} SEARCHSTRINGINFO;

/* Slots are taken from the first free one and freed all together: the occupied slots are
 * always the first of the table. */
static SEARCHSTRINGINFO SearchStringInfo[MAXSEARCHSTRINGS];
static DWORD dwTextsId; /* changes with every change of the table: what files read ahead were counted for */

/* Configuration; InitSearch extends szSearchPath into the search pattern. */
static char szSearchPath[SEARCHPATHSIZE];
static WORD wSFlags;
static WORD wSDelay;
static const char szWildcard[] = "*.*";

static char szConfiguredPath[SEARCHPATHSIZE]; /* as the last Configure gave it: what Progress names */

/* The pass: the walk over its files (bWalking while one runs). */
static WALK PassWalk;
static BOOL bWalking;
static LONG lWalkSize;                /* the size of the file the walk gave last */
static char szPassPrefix[FILENAMESIZE]; /* the directory part of the search pattern */
static char szFileName[FILENAMESIZE]; /* the current file's full name */
static LPSTR pszBaseName;             /* NULL until a pass was set up */
static DWORD dwFileOffset;            /* next chunk of the current file; 0: no file in progress */
static DWORD dwEndLastSearchTime;     /* end of the last continuous pass; 0: no wait due */
static BOOL bUnpaced;                 /* steps run back to back: a short read ends the file */

/* The unpaced pass reads ahead: the walk runs ahead of the search, its files read and their
 * texts counted on helper threads, and the step delivers the names of the chunk it takes. */
static BOOL bWalkStarted;             /* the walk ahead has begun (a pass is running) */
static BOOL bWalkDone;                /* and has found its last file */
static BOOL bWalkPending;             /* a file of the walk waits for room in the queue */
static char szWalkPending[FILENAMESIZE];
static LONG lWalkPendingSize;
static BOOL bHaveAhead;               /* a file read ahead is being searched */
static READAHEAD Ahead;
static DWORD dwAheadOffset;           /* next chunk of it */

/* Progress: where the pass is, sent to the clients that advise on it at most every
 * PROGRESSINTERVAL milliseconds, so that telling never slows the search. */
#define PS_IDLE            0
#define PS_SEARCHING       1
#define PS_DONE            2
#define PROGRESSINTERVAL   100
static WORD wPassState;
static DWORD dwFilesSearched;
static DWORD dwFilesInPass;           /* paced: counted when the pass begins; /fast: walked so far */
static BOOL bProgressDue;
static DWORD dwLastProgressPost;
static struct {
    HCONV hConv;
    DWORD dwFound;
} FoundCounts[MAXSEARCHSTRINGS];      /* names found this pass, for the conversations with texts */
static char szProgress[SEARCHPATHSIZE + 64];

static BOOL IsTextOf(HCONV hConv)
{
    for (int i = 0; i < MAXSEARCHSTRINGS && SearchStringInfo[i].hConv; ++i)
        if (SearchStringInfo[i].hConv == hConv)
            return TRUE;
    return FALSE;
}

static BOOL IsPassRunning(void)
{
    return bWalking || bWalkStarted;
}

static void NoteProgress(void)
{
    bProgressDue = TRUE;
}

static void CopyText(LPSTR lpszDest, LPCSTR lpszSrc, int cbDest)
{
    int i = 0;
    for (; i < cbDest - 1 && lpszSrc[i]; ++i)
        lpszDest[i] = lpszSrc[i];
    lpszDest[i] = '\0';
}

BOOL FAR PASCAL SetSearchString(HCONV hConv, LPCSTR lpszThisSearchString)
{
    int nLength = lstrlen(lpszThisSearchString);
    if (nLength == 0 || nLength > MAXSEARCHSTRING)
        return FALSE;
    for (int i = 0; i < MAXSEARCHSTRINGS; ++i) {
        if (SearchStringInfo[i].hConv == 0) {
            SearchStringInfo[i].hConv = hConv;
            CopyText(SearchStringInfo[i].szSearchString, lpszThisSearchString, SEARCHSTRINGSIZE);
            ++dwTextsId;
            return TRUE;
        }
    }
    return FALSE;
}

void FAR PASCAL ResetSearch(WORD wCmd)
{
    if (wCmd & RS_STRINGS) {
        for (int i = 0; i < MAXSEARCHSTRINGS; ++i)
            SearchStringInfo[i].hConv = 0;
        ++dwTextsId;
    }
    if (wCmd & RS_PASS) {
        if (bWalking)
            WalkEnd(&PassWalk);
        bWalking = FALSE;
        if (wPassState == PS_SEARCHING)
            wPassState = PS_IDLE;
        NoteProgress();
        dwFileOffset = 0;
        if (bWalkStarted)
            ReadAheadReset();
        bWalkStarted = bWalkDone = bWalkPending = bHaveAhead = FALSE;
    }
    if (wCmd & RS_TIMER)
        dwEndLastSearchTime = 0;
}

// Whether every file the path can find has a full name the file system opens: the directory
// prefix (with the separator a directory gets) and a DOS name of up to 12 characters within the
// 127 characters of a DOS path. A longer path would only fail file by file.
static BOOL FullNamesFit(LPCSTR lpszPath)
{
    LPSTR lpszFirstMetaCharacter = NULL;
    LPSTR lpszPathSeparator = NULL;
    struct stat StatInfo = {};
    int nLength = lstrlen(lpszPath);
    int nPrefix;

    BOOL bValid = ISVALIDPATH((LPSTR)lpszPath, &lpszFirstMetaCharacter, &lpszPathSeparator, &StatInfo);
    if (bValid && nLength && !lpszFirstMetaCharacter && (StatInfo.st_mode & S_IFDIR))
        nPrefix = nLength + ((lpszPath[nLength - 1] == '\\' || lpszPath[nLength - 1] == '/') ? 0 : 1);
    else
        nPrefix = lpszPathSeparator ? (int)(lpszPathSeparator - lpszPath) + 1 : 0;
    return nPrefix + MAXDOSNAME <= MAXSEARCHPATH;
}

BOOL FAR PASCAL SetSearchInfo(WORD wSearchFlags, WORD wSearchDelay, LPCSTR lpszSearchPath)
{
    char szPath[SEARCHPATHSIZE];
    int nLength = lstrlen(lpszSearchPath);
    if (nLength > MAXSEARCHPATH)
        return FALSE;
    CopyText(szPath, lpszSearchPath, SEARCHPATHSIZE);
    // C:\DOCS\ is kept as C:\DOCS; C:\ and a lone separator stay as they are.
    if (nLength > 1 && (szPath[nLength - 1] == '\\' || szPath[nLength - 1] == '/') && szPath[nLength - 2] != ':')
        szPath[nLength - 1] = '\0';
    if (!FullNamesFit(szPath))
        return FALSE;
    CopyText(szSearchPath, szPath, SEARCHPATHSIZE);
    CopyText(szConfiguredPath, szPath, SEARCHPATHSIZE);
    wPassState = PS_IDLE;
    dwFilesSearched = dwFilesInPass = 0;
    for (int i = 0; i < MAXSEARCHSTRINGS; ++i)
        FoundCounts[i].dwFound = 0;
    NoteProgress();
    wSFlags = wSearchFlags;
    if (wSearchFlags & SF_CONTINUOUS)
        wSDelay = wSearchDelay;
    return TRUE;
}

BOOL FAR PASCAL InitSearch(HSZ hszTopic, HSZ hszItem)
{
    LPSTR lpszFirstMetaCharacter;
    LPSTR lpszPathSeparator;
    struct stat StatInfo;
    int nPrefix;

    if (IsPassRunning())
        return TRUE; // later texts join the running pass

    wPassState = PS_IDLE; // a new pass is set up: no longer done
    NoteProgress();
    if (!szSearchPath[0]) {
        // Nothing configured: a pass with an empty prefix that finds no file.
        szFileName[0] = '\0';
        szPassPrefix[0] = '\0';
        pszBaseName = szFileName;
        return TRUE;
    }

    if (!ISVALIDPATH(szSearchPath, &lpszFirstMetaCharacter, &lpszPathSeparator, &StatInfo))
        return FALSE;

    if (!lpszFirstMetaCharacter && (StatInfo.st_mode & S_IFDIR)) {
        int nLength = lstrlen(szSearchPath);
        char cLast = nLength ? szSearchPath[nLength - 1] : '\0';
        if (cLast != '\\' && cLast != '/') {
            BOOL bBackslash = FALSE;
            for (int i = 0; i < nLength; ++i)
                if (szSearchPath[i] == '\\')
                    bBackslash = TRUE;
            szSearchPath[nLength] = bBackslash ? '\\' : '/';
            szSearchPath[nLength + 1] = '\0';
            lpszPathSeparator = szSearchPath + nLength;
        } else {
            lpszPathSeparator = szSearchPath + nLength - 1;
        }
        lstrcat(szSearchPath, szWildcard); // at most 127 + 1 + 3 characters: fits
    }

    nPrefix = lpszPathSeparator ? (int)(lpszPathSeparator - szSearchPath) + 1 : 0;
    for (int i = 0; i < nPrefix; ++i)
        szFileName[i] = szSearchPath[i];
    szFileName[nPrefix] = '\0';
    CopyText(szPassPrefix, szFileName, FILENAMESIZE);
    pszBaseName = szFileName + nPrefix;
    return TRUE;
}

void FAR PASCAL SetUnpacedSearch(BOOL bUnpacedSearch)
{
    bUnpaced = bUnpacedSearch;
}

// Whether the next step has work: texts registered, a pass set up, and no continuous-pass
// delay still running.
BOOL FAR PASCAL IsSearchBusy(void)
{
    if (SearchStringInfo[0].hConv == 0 || !pszBaseName)
        return FALSE;
    if ((wSFlags & SF_CONTINUOUS) && dwEndLastSearchTime
        && (DWORD)(GetTickCount() - dwEndLastSearchTime) < (DWORD)wSDelay * 1000UL)
        return FALSE;
    return TRUE;
}

// Whether the search waits for a message: no text registered, or no pass set up. (A continuous
// search's delay is not that: the next pass comes due without one.)
BOOL FAR PASCAL IsSearchIdle(void)
{
    return SearchStringInfo[0].hConv == 0 || !pszBaseName;
}

// A conversation has ended: its texts leave their slots (the others move up, keeping their
// order, so that the occupied slots stay the first of the table) and its waiting names go.
// With no text left the pass ends, as after a Configure.
void FAR PASCAL EndConversationSearch(HCONV hConv)
{
    int nKept = 0;
    if (!hConv)
        return;
    for (int i = 0; i < MAXSEARCHSTRINGS; ++i) {
        if (SearchStringInfo[i].hConv == hConv || SearchStringInfo[i].hConv == 0)
            continue;
        if (i != nKept)
            SearchStringInfo[nKept] = SearchStringInfo[i];
        ++nKept;
    }
    for (int i = nKept; i < MAXSEARCHSTRINGS; ++i)
        SearchStringInfo[i].hConv = 0;
    ++dwTextsId;
    if (nKept == 0)
        ResetSearch(RS_PASS | RS_TIMER);
    DropFoundFileNames(hConv);
}

// The end of a pass over the directory.
static void EndPass(void)
{
    if (wSFlags & SF_CONTINUOUS)
        dwEndLastSearchTime = GetTickCount();
    else
        ResetSearch(RS_STRINGS);
    ResetSearch(RS_PASS);
    dwFilesInPass = dwFilesSearched; // all that there were
    wPassState = PS_DONE;
    NoteProgress();
}

static void ShowOpenFileError(LPCSTR lpszFileName, WORD wErrCode);
static void SearchBytes(LPCSTR lpData, UINT cbData, LPSTR lpszFileName);
static int RegisteredTexts(LPCSTR FAR* lplpszTexts, HCONV FAR* lphConvs);
static void DeliverNames(const DWORD FAR* lpdwCounts, const HCONV FAR* lphConvs, int nTexts, LPSTR lpszFileName);

// A new pass begins: its walk starts, the counts start from nothing, and a paced pass counts
// its files first (a walk of the directories alone), so that Progress can tell how far it is.
static void BeginWalk(void)
{
    static WALK CountWalk;
    LPCSTR lpszPattern = szSearchPath + lstrlen(szPassPrefix);
    BOOL bSubfolders = (wSFlags & SF_SUBFOLDERS) != 0;
    char szName[FILENAMESIZE];

    WalkBegin(&PassWalk, szPassPrefix, lpszPattern, bSubfolders);
    bWalking = TRUE;
    wPassState = PS_SEARCHING;
    dwFilesSearched = 0;
    dwFilesInPass = 0;
    for (int i = 0; i < MAXSEARCHSTRINGS; ++i)
        FoundCounts[i].dwFound = 0;
    if (!bUnpaced) {
        WalkBegin(&CountWalk, szPassPrefix, lpszPattern, bSubfolders);
        while (WalkNext(&CountWalk, szName, NULL))
            ++dwFilesInPass;
        WalkEnd(&CountWalk);
    }
    NoteProgress();
}

// The next file of the walk, or FALSE at its end.
static BOOL NextFile(void)
{
    if (!bWalking) {
        if (!szSearchPath[0] || !pszBaseName)
            return FALSE;
        BeginWalk();
    }
    if (!WalkNext(&PassWalk, szFileName, &lWalkSize))
        return FALSE;
    if (bUnpaced)
        ++dwFilesInPass;
    return TRUE;
}

// Queues the next files of the walk, with the texts registered now, until the queue is full or
// the walk is done, once it has run down to half: the helpers then take files in runs. A file
// the queue has no room for waits for the next call.
static void FillReadAhead(void)
{
    LPCSTR lpszTexts[MAXSEARCHSTRINGS];
    HCONV hConvs[MAXSEARCHSTRINGS];
    if (ReadAheadCount() > READAHEADFILES * 3 / 4)
        return;
    int nTexts = RegisteredTexts(lpszTexts, hConvs);
    while (!bWalkDone && ReadAheadCount() < READAHEADFILES) {
        if (!bWalkPending) {
            BOOL bFound = NextFile();
            bWalkStarted = TRUE;
            if (!bFound) {
                bWalkDone = TRUE;
                break;
            }
            CopyText(szWalkPending, szFileName, FILENAMESIZE);
            lWalkPendingSize = lWalkSize;
            bWalkPending = TRUE;
        }
        if (!ReadAheadQueue(szWalkPending, lWalkPendingSize, lpszTexts, nTexts, dwTextsId))
            break;
        bWalkPending = FALSE;
    }
    ReadAheadAnnounce();
}

// An unpaced step: one chunk of the file read ahead, keeping READAHEADFILES files queued
// behind it. Its texts were counted as the file was read; when the texts changed since, the
// chunk is counted again here. A file larger than what was read ahead goes on chunk by chunk
// as paced steps do.
static DWORD DoSearchAhead(void)
{
    if (dwFileOffset != 0)
        return SearchChunk(szFileName);

    if (!bHaveAhead) {
        FillReadAhead();
        if (ReadAheadCount() == 0 && !bWalkPending) {
            EndPass();
            return 0;
        }
        if (!ReadAheadTake(&Ahead, 5))
            return 0; // not read yet: messages and transactions go first
        ++dwFilesSearched;
        NoteProgress();
        CopyText(szFileName, Ahead.szFileName, FILENAMESIZE); // the walk's buffer is ahead of it
        if (Ahead.wErrCode) {
            ShowOpenFileError(szFileName, Ahead.wErrCode);
            return 0;
        }
        if (Ahead.bReadFailed) {
            ErrorMsg(IDS_NOSEARCH);
            return 0;
        }
        bHaveAhead = TRUE;
        dwAheadOffset = 0;
    }

    if (dwAheadOffset < Ahead.dwSize) {
        DWORD dwLeft = Ahead.dwSize - dwAheadOffset;
        UINT cbChunk = (UINT)(dwLeft < CHUNKSIZE ? dwLeft : CHUNKSIZE);
        LPCSTR lpData = Ahead.lpData + dwAheadOffset;
        DWORD dwChunk = dwAheadOffset / CHUNKSIZE;
        dwAheadOffset += cbChunk;
        if (dwAheadOffset >= Ahead.dwSize) {
            bHaveAhead = FALSE;
            if (!Ahead.bWhole)
                dwFileOffset = Ahead.dwSize; // the rest, step by step
        }
        if (Ahead.dwTextsId == dwTextsId) {
            LPCSTR lpszTexts[MAXSEARCHSTRINGS];
            HCONV hConvs[MAXSEARCHSTRINGS];
            int nTexts = RegisteredTexts(lpszTexts, hConvs);
            DeliverNames(Ahead.lpdwCounts + (size_t)dwChunk * Ahead.nTexts, hConvs, nTexts, szFileName);
        } else {
            SearchBytes(lpData, cbChunk, szFileName);
        }
        return 1;
    }
    // An empty file, or one that ended right at what was read ahead.
    bHaveAhead = FALSE;
    if (!Ahead.bWhole)
        dwFileOffset = Ahead.dwSize;
    return 1;
}

DWORD FAR PASCAL DoSearch(void)
{
    if (SearchStringInfo[0].hConv == 0 || !pszBaseName)
        return 0;

    if ((wSFlags & SF_CONTINUOUS) && dwEndLastSearchTime) {
        // Measured as the time passed since the end, so that the tick count's wrap does not
        // stall the wait.
        if ((DWORD)(GetTickCount() - dwEndLastSearchTime) < (DWORD)wSDelay * 1000UL)
            return 0;
    }

    if (bUnpaced)
        return DoSearchAhead();

    if (dwFileOffset == 0) {
        if (!NextFile()) {
            EndPass();
            return 0;
        }
        ++dwFilesSearched;
        NoteProgress();
    }
    return SearchChunk(szFileName);
}

// The message of a file that cannot be opened: its name and the reason.
static void ShowOpenFileError(LPCSTR lpszFileName, WORD wErrCode)
{
    char szErrMsg[255];
    LoadString(hInst, IDS_CANTOPEN, szString, cbString);
    wsprintfn(szErrMsg, sizeof(szErrMsg), szString, lpszFileName, OPENFILEERRORMSG(wErrCode));
    MessageBox(GetFocus(), szErrMsg, szAppName, MB_ICONEXCLAMATION);
}

// The registered texts and their conversations, in slot order; returns how many.
static int RegisteredTexts(LPCSTR FAR* lplpszTexts, HCONV FAR* lphConvs)
{
    int nTexts = 0;
    for (; nTexts < MAXSEARCHSTRINGS && SearchStringInfo[nTexts].hConv; ++nTexts) {
        lplpszTexts[nTexts] = SearchStringInfo[nTexts].szSearchString;
        lphConvs[nTexts] = SearchStringInfo[nTexts].hConv;
    }
    return nTexts;
}

// Each occurrence counted in a chunk queues the name and posts an advise, slot by slot. A slot
// is looked at again before each, as a transaction let in meanwhile may have reset the search.
static void DeliverNames(const DWORD FAR* lpdwCounts, const HCONV FAR* lphConvs, int nTexts, LPSTR lpszFileName)
{
    for (int i = 0; i < nTexts; ++i) {
        for (DWORD d = 0; d < lpdwCounts[i] && SearchStringInfo[i].hConv == lphConvs[i]; ++d) {
            SetFoundFileName(lphConvs[i], lpszFileName);
            DdePostAdvise(dwInstID, hszSearchTopic, hszFindItem);
        }
    }
}

// One chunk's bytes searched for every registered text: every text is counted in one pass
// (overlapping occurrences each count), then the names go out.
static void SearchBytes(LPCSTR lpData, UINT cbData, LPSTR lpszFileName)
{
    LPCSTR lpszTexts[MAXSEARCHSTRINGS];
    HCONV hConvs[MAXSEARCHSTRINGS];
    DWORD dwCounts[MAXSEARCHSTRINGS];
    int nTexts = RegisteredTexts(lpszTexts, hConvs);
    CountTextsInChunk(lpData, cbData, lpszTexts, nTexts, dwCounts);
    DeliverNames(dwCounts, hConvs, nTexts, lpszFileName);
}

DWORD FAR PASCAL SearchChunk(LPSTR lpszFileName)
{
    OFSTRUCT ofInfo;
    HFILE hFile;
    UINT wIOSize;
    HCURSOR hOldCursor = SetCursor(LoadCursor(0, IDC_WAIT));

    hFile = OpenFile(lpszFileName, &ofInfo, OF_READ | OF_SHARE_DENY_WRITE);
    if (hFile == HFILE_ERROR) {
        SetCursor(hOldCursor);
        ShowOpenFileError(lpszFileName, ofInfo.nErrCode);
        return 0;
    }

    if (_llseek(hFile, (LONG)dwFileOffset, 0) == -1)
        wIOSize = (UINT)HFILE_ERROR;
    else
        wIOSize = _lread(hFile, lpszFileContents, CHUNKSIZE);
    if (wIOSize == (UINT)HFILE_ERROR) {
        _lclose(hFile);
        SetCursor(hOldCursor);
        ErrorMsg(IDS_NOSEARCH);
        return 0;
    }

    if (wIOSize == 0) {
        dwFileOffset = 0; // the file is done: the next step moves on
        _lclose(hFile);
        SetCursor(hOldCursor);
        return 1;
    }

    lpszFileContents[wIOSize] = '\0';
    // Paced, the step that reads nothing closes the file off; unpaced, a short read already
    // says the file is done and the next step moves on.
    if (bUnpaced && wIOSize < CHUNKSIZE)
        dwFileOffset = 0;
    else
        dwFileOffset += wIOSize;
    _lclose(hFile);

    SearchBytes(lpszFileContents, wIOSize, lpszFileName);
    SetCursor(hOldCursor);
    return 1;
}

/* ---- Progress ---- */

static void CountFoundName(HCONV hConv)
{
    int nFree = -1;
    for (int i = 0; i < MAXSEARCHSTRINGS; ++i) {
        if (FoundCounts[i].hConv == hConv) {
            ++FoundCounts[i].dwFound;
            NoteProgress();
            return;
        }
        if (nFree < 0 && (FoundCounts[i].hConv == 0 || !IsTextOf(FoundCounts[i].hConv)))
            nFree = i;
    }
    if (nFree >= 0) {
        FoundCounts[nFree].hConv = hConv;
        FoundCounts[nFree].dwFound = 1;
        NoteProgress();
    }
}

// The progress for hConv: state, directory, files searched, files in the pass and the names
// found for hConv, joined by tabs. The directory is empty while the server has none.
LPSTR FAR PASCAL GetProgressText(HCONV hConv)
{
    static const char* const szStates[] = {"Idle", "Searching", "Done"};
    WORD wState = wPassState;
    DWORD dwFound = 0;

    if (IsPassRunning() || (wState == PS_IDLE && SearchStringInfo[0].hConv && pszBaseName))
        wState = PS_SEARCHING;
    for (int i = 0; i < MAXSEARCHSTRINGS; ++i)
        if (hConv && FoundCounts[i].hConv == hConv)
            dwFound = FoundCounts[i].dwFound;
    wsprintfn(szProgress, sizeof(szProgress), "%s\t%s\t%lu\t%lu\t%lu", (LPSTR)szStates[wState],
              (LPSTR)szConfiguredPath, dwFilesSearched,
              dwFilesInPass > dwFilesSearched ? dwFilesInPass : dwFilesSearched, dwFound);
    return szProgress;
}

// Whether a change of Progress waits for the rate limit to let it out.
BOOL FAR PASCAL IsProgressPending(void)
{
    return bProgressDue;
}

// Tells the clients that advise on Progress, once something changed and no sooner than
// PROGRESSINTERVAL milliseconds after the last time. Called from the program's loop.
void FAR PASCAL PostProgress(void)
{
    DWORD dwNow;

    if (!bProgressDue)
        return;
    dwNow = GetTickCount();
    if (dwLastProgressPost && (DWORD)(dwNow - dwLastProgressPost) < PROGRESSINTERVAL)
        return;
    bProgressDue = FALSE;
    dwLastProgressPost = dwNow ? dwNow : 1;
    DdePostAdvise(dwInstID, hszSearchTopic, hszProgressItem);
}

/* ---- The found-file queue ----
 *
 * A growable table of (conversation, name) slots in one movable block: created with the first
 * name, grown by one slot when a name arrives and no slot is free, zero-filled where it grows,
 * never shrunk, freed at exit. Slots are filled from the first free one and handed out one by one
 * in slot order. */

typedef struct FoundFileInfoTag {
    HCONV hConv; /* 0: a free slot */
    char szFoundFileName[FILENAMESIZE];
} FOUNDFILEINFO;

static HGLOBAL hffInfo;
static WORD wFoundFiles; /* names waiting */
static char szFoundFileName[FILENAMESIZE];

static void DropQueue(void)
{
    if (hffInfo)
        FREEMEM(hffInfo);
    hffInfo = 0;
    wFoundFiles = 0;
}

BOOL FAR PASCAL SetFoundFileName(HCONV hConv, LPCSTR lpszFileName)
{
    DWORD dwSize = hffInfo ? MEMSIZE(hffInfo) : 0;
    FOUNDFILEINFO FAR* lpInfo;
    WORD wMaxFoundFiles;

    if (!hffInfo || (DWORD)(wFoundFiles + 1) * sizeof(FOUNDFILEINFO) > dwSize) {
        // A failed growth leaves the old block, and the names in it, as they were.
        HGLOBAL hNew = ADJUSTMEM(hffInfo, dwSize + sizeof(FOUNDFILEINFO));
        if (!hNew) {
            ErrorMsg(IDS_NOALLOC);
            return FALSE;
        }
        hffInfo = hNew;
        dwSize = MEMSIZE(hffInfo);
    }

    lpInfo = (FOUNDFILEINFO FAR*)LOCKMEM(hffInfo);
    if (!lpInfo) {
        DropQueue();
        ErrorMsg(IDS_NOLOCK);
        return FALSE;
    }

    wMaxFoundFiles = (WORD)(dwSize / sizeof(FOUNDFILEINFO));
    for (WORD w = 0; w < wMaxFoundFiles; ++w) {
        if (lpInfo[w].hConv == 0) {
            lpInfo[w].hConv = hConv;
            CopyText(lpInfo[w].szFoundFileName, lpszFileName, FILENAMESIZE);
            ++wFoundFiles;
            UNLOCKMEM(hffInfo);
            CountFoundName(hConv);
            return TRUE;
        }
    }
    UNLOCKMEM(hffInfo);
    return FALSE;
}

LPSTR FAR PASCAL GetFoundFileName(HCONV hConv)
{
    FOUNDFILEINFO FAR* lpInfo = (FOUNDFILEINFO FAR*)LOCKMEM(hffInfo);
    WORD wMaxFoundFiles;

    if (!lpInfo) {
        DropQueue();
        ErrorMsg(IDS_NOLOCK);
        return NULL;
    }

    wMaxFoundFiles = (WORD)(MEMSIZE(hffInfo) / sizeof(FOUNDFILEINFO));
    for (WORD w = 0; w < wMaxFoundFiles; ++w) {
        if (hConv && lpInfo[w].hConv == hConv) {
            CopyText(szFoundFileName, lpInfo[w].szFoundFileName, FILENAMESIZE);
            lpInfo[w].hConv = 0;
            --wFoundFiles;
            UNLOCKMEM(hffInfo);
            return szFoundFileName;
        }
    }
    UNLOCKMEM(hffInfo);
    return NULL;
}

// Frees the slots of every name waiting for hConv; the block keeps its size.
void FAR PASCAL DropFoundFileNames(HCONV hConv)
{
    FOUNDFILEINFO FAR* lpInfo;
    WORD wMaxFoundFiles;

    if (!hffInfo || !hConv || !(lpInfo = (FOUNDFILEINFO FAR*)LOCKMEM(hffInfo)))
        return;
    wMaxFoundFiles = (WORD)(MEMSIZE(hffInfo) / sizeof(FOUNDFILEINFO));
    for (WORD w = 0; w < wMaxFoundFiles; ++w) {
        if (lpInfo[w].hConv == hConv) {
            lpInfo[w].hConv = 0;
            --wFoundFiles;
        }
    }
    UNLOCKMEM(hffInfo);
}

void FAR PASCAL FreeFoundFileNameBuffer(void)
{
    DropQueue();
}
