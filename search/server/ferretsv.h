// The Ferret server's modules and what they share: the program (ferretsv), the DDE callback with
// its tables and item actions (dde), the search engine and its found-file queue (find), and the
// case-insensitive text matching (string).
#pragma once

#include <windows.h>
#include <ddeml.h>
#include <dos.h>

#include "ferret/common.h"
#include "resource.h"

/* Sizes. A configured path holds at most 127 characters; a directory path grows by a separator
 * and "*.*" into the search pattern, and a full file name is the pattern's directory prefix (at
 * most 128 characters) and a DOS name of at most 12. */
#define MAXSEARCHPATH      127
#define MAXDOSNAME         12
#define SEARCHPATHSIZE     (MAXSEARCHPATH + 1 + 3 + 1)
#define FILENAMESIZE       144
#define MAXSEARCHSTRING    31
#define SEARCHSTRINGSIZE   (MAXSEARCHSTRING + 1)
#define MAXSEARCHSTRINGS   8
#define CHUNKSIZE          16384
#define CHUNKBUFFERSIZE    (CHUNKSIZE + 1)
#define IDLEINTERVAL       500
#define SF_CONTINUOUS      0x0001
#define SF_SUBFOLDERS      0x0004 /* the tree below the directory too */

/* ResetSearch commands */
#define RS_STRINGS         0x0001
#define RS_PASS            0x0002
#define RS_TIMER           0x0004
#define RS_ALL             (RS_STRINGS | RS_PASS | RS_TIMER)

/* ferretsv: program-wide values */
extern HWND hWndMaster;
extern DWORD dwInstID;
extern CONVCONTEXT ccInfo;
extern LPSTR lpszFileContents;
extern HSZ hszSearchTopic;
extern HSZ hszFindItem;
extern HSZ hszProgressItem;

/* dde: tables, callback and the actions of the items */
typedef HDDEDATA(FAR PASCAL* LPSERVERACTION)(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2,
                                             HDDEDATA hData, DWORD dwData1, DWORD dwData2,
                                             LPVOID lpExtraParms);

typedef struct ItemInfoTag {
    LPCSTR lpszItem;
    HSZ hszItem;
    LPSERVERACTION lpServerAction; /* NULL ends the table */
} ITEMINFO;

typedef struct TopicInfoTag {
    LPCSTR lpszTopic;
    HSZ hszTopic;
    ITEMINFO FAR* lpItemInfo; /* NULL ends the table */
} TOPICINFO;

extern HSZ hszAppName;

void FAR PASCAL InitTopicsAndItems(void);
void FAR PASCAL CleanupTopicsAndItems(void);
HDDEDATA CALLBACK DDEServerCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    DWORD dwData1, DWORD dwData2);
BOOL FAR PASCAL CheckTopicAndFormat(HSZ hszTopic, UINT wFmt);
BOOL FAR PASCAL IsMatchingConvContext(CONVCONTEXT FAR* pccInfo);
void FAR PASCAL ReadConfigureText(LPSTR lpszText, WORD FAR* lpwFlags, WORD FAR* lpwDelay, LPSTR FAR* lplpszPath);

/* find: search texts, configuration, the pass and its chunks */
BOOL FAR PASCAL SetSearchString(HCONV hConv, LPCSTR lpszThisSearchString);
void FAR PASCAL ResetSearch(WORD wCmd);
BOOL FAR PASCAL SetSearchInfo(WORD wSearchFlags, WORD wSearchDelay, LPCSTR lpszSearchPath);
BOOL FAR PASCAL InitSearch(HSZ hszTopic, HSZ hszItem);
DWORD FAR PASCAL DoSearch(void);
DWORD FAR PASCAL SearchChunk(LPSTR lpszFileName);
void FAR PASCAL SetUnpacedSearch(BOOL bUnpacedSearch);
BOOL FAR PASCAL IsSearchBusy(void);
BOOL FAR PASCAL IsSearchIdle(void);
void FAR PASCAL EndConversationSearch(HCONV hConv);
LPSTR FAR PASCAL GetProgressText(HCONV hConv);
void FAR PASCAL PostProgress(void);
BOOL FAR PASCAL IsProgressPending(void);

/* find: the found-file queue */
BOOL FAR PASCAL SetFoundFileName(HCONV hConv, LPCSTR lpszFileName);
LPSTR FAR PASCAL GetFoundFileName(HCONV hConv);
void FAR PASCAL FreeFoundFileNameBuffer(void);
void FAR PASCAL DropFoundFileNames(HCONV hConv);

/* readahd: the next files of an unpaced pass, read and scanned on helper threads */
typedef struct ReadAheadTag {
    char szFileName[FILENAMESIZE];
    LPCSTR lpData;    /* the bytes read */
    DWORD dwSize;
    BOOL bWhole;      /* the file's end was reached */
    WORD wErrCode;    /* the error code of a failed OpenFile; 0 when it opened */
    BOOL bReadFailed;
    DWORD dwTextsId;  /* the identity of the texts counted, as queued */
    int nTexts;
    const DWORD FAR* lpdwCounts; /* nTexts counts for each chunk of lpData, chunk by chunk */
} READAHEAD;

#define READAHEADFILES     256

BOOL FAR PASCAL ReadAheadQueue(LPCSTR lpszFileName, LONG lSizeKnown, LPCSTR FAR* lplpszTexts, int nTexts,
                               DWORD dwTextsId);
void FAR PASCAL ReadAheadAnnounce(void);
int FAR PASCAL ReadAheadCount(void);
BOOL FAR PASCAL ReadAheadTake(READAHEAD FAR* lpResult, DWORD dwWaitMs);
void FAR PASCAL ReadAheadReset(void);
void FAR PASCAL SetReadAheadLimit(DWORD dwLimit);
void FAR PASCAL ReadAheadStop(void);

/* walk: the files of a pass, in the directory alone or in the tree below it too */
#define MAXWALKDEPTH       64   /* a DOS path of 127 characters holds fewer directories */
#define WALKNAMESIZE       13   /* a DOS name and its zero byte */

typedef struct WalkLevelTag {
    WORD wPrefix;     /* length of szDir for this directory */
    WORD wFirst;      /* its subdirectories' names: the first of them in hNames */
    WORD wNext;       /* the next of them to walk */
} WALKLEVEL;

typedef struct WalkTag {
    char szDir[FILENAMESIZE];      /* the directory being walked, with its separator */
    char szPattern[SEARCHPATHSIZE]; /* the names looked for in each directory */
    char cSeparator;
    BOOL bSubfolders;
    BOOL bInFiles;                 /* the current directory's files are being listed */
    BOOL bFindOpen;
    BOOL bDone;
    struct _find_t Find;
    HGLOBAL hNames;                /* the names of the subdirectories still to walk, level by level */
    WORD wNames;
    WORD wDepth;
    WALKLEVEL Levels[MAXWALKDEPTH];
} WALK;

void FAR PASCAL WalkBegin(WALK FAR* lpWalk, LPCSTR lpszPrefix, LPCSTR lpszPattern, BOOL bSubfolders);
BOOL FAR PASCAL WalkNext(WALK FAR* lpWalk, LPSTR lpszFileName, LONG FAR* lplSize);
void FAR PASCAL WalkEnd(WALK FAR* lpWalk);

/* string: matching that folds A to Z and nothing else */
short FAR PASCAL lstrnicmp(LPCSTR lpsz1, LPCSTR lpsz2, WORD wCount);
LPSTR FAR PASCAL lstristr(LPCSTR lpszLeft, LPCSTR lpszRight);

/* chunkscan: every text counted in one pass over a chunk, by the rules of lstristr */
void FAR PASCAL CountTextsInChunk(LPCSTR lpszChunk, UINT cbChunk, LPCSTR FAR* lplpszTexts, int nTexts,
                                  DWORD FAR* lpdwCounts);
void FAR PASCAL SetChunkScanUnit(int nUnit); /* 0 plain, 1 SSE2, 2 AVX2; -1 the best there is */
int FAR PASCAL GetChunkScanUnit(void);
