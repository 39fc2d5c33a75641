// ferretsv: the Ferret search server. A small window that shows the server runs and offers an
// About box; the work happens in the DDE callback (dde) and in the search step (find), which the
// message loop runs whenever the queue is empty and half a second has passed since the last step.
// Started with the switch /fast (or -fast, --fast) it searches unpaced: a step runs whenever the
// queue is empty.
#include "ferretsv.h"

#include "win16/ddeml/AdviseFlow.h"

/* Program-wide values */
HINSTANCE hInst;
HWND hWndMaster;
char szAppName[] = "Ferret Server";
char szString[768];
const int cbString = sizeof(szString);
DWORD dwInstID;
CONVCONTEXT ccInfo = {sizeof(CONVCONTEXT), 0, 0, 0, 0, 0};
HSZ hszSearchTopic;
HSZ hszFindItem;
LPSTR lpszFileContents;

static HGLOBAL hFileContents;
static const char szClass[] = "FerretServerClass";
static const WORD wExitStatus = 0;
static BOOL bFastSearch; /* /fast: steps run back to back, not IDLEINTERVAL apart */
static const int FASTSTEPS = 64;    /* unpaced steps in one turn of the loop, at most */
static const DWORD FASTTURNMS = 2;  /* and the time they may take before the queue is looked at */

static BOOL InitApp(void);
static BOOL InitInstance(LPSTR lpszCmdLine, int nCmdShow);
static void Cleanup(void);
static int RunIdleScheduler(void);
static BOOL IsFastSwitch(LPCSTR lpszArg, int nLength);
static void ReadCommandLine(LPCSTR lpszCmdLine);
static BOOL IsDeliveryBehind(void);
LRESULT CALLBACK WndProc(HWND hWnd, UINT wMessage, WPARAM wParam, LPARAM lParam);

int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow)
{
    hInst = hInstance;
    if (!InitApp() || !InitInstance(lpszCmdLine, nCmdShow)) {
        Cleanup();
        ErrorMsg(IDS_NOINIT);
        return -1;
    }
    return RunIdleScheduler();
}

// The message loop. It never blocks: it polls the queue (PeekMessage yields to the rest of the
// desktop when it finds nothing) and runs one search step at the first empty queue more than
// IDLEINTERVAL milliseconds after the end of the previous step. Unpaced, steps run at every
// empty queue, several in a turn while each finds its work ready (up to FASTSTEPS steps or
// FASTTURNMS milliseconds), and while the search has work the poll does not yield: messages and
// DDE transactions are still taken between any two turns. With no text to look for (or no pass
// set up) it waits for the next message instead of polling. Nor does it search while names
// found before still wait to go out to a client that is behind: the search goes no faster than
// its slowest client reads, and DDEML cuts off one that reads nothing.
static int RunIdleScheduler(void)
{
    MSG msg;
    DWORD dwTime = GetTickCount();

    for (;;) {
        UINT fuRemove = PM_REMOVE;
        BOOL bBehind = IsDeliveryBehind();
        if (bFastSearch && !bBehind && IsSearchBusy())
            fuRemove |= PM_NOYIELD;
        while (PeekMessage(&msg, 0, 0, 0, fuRemove)) {
            if (msg.message == WM_QUIT) {
                Cleanup();
                return (int)msg.wParam;
            }
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
        // (Asked again: the messages just taken may have let a client catch up.)
        bBehind = IsDeliveryBehind();
        if (IsSearchIdle() || bBehind) {
            // Nothing to search until a message or a transaction comes (or a client behind has
            // caught up); a Progress still to be told (the rate limit held it back) goes first.
            PostProgress();
            if (!IsProgressPending() || bBehind)
                WaitMessage();
            continue;
        }
        if (bFastSearch) {
            DWORD dwTurn = GetTickCount();
            for (int i = 0; i < FASTSTEPS && DoSearch() != 0; ++i)
                if ((DWORD)(GetTickCount() - dwTurn) >= FASTTURNMS || IsDeliveryBehind())
                    break;
        } else if ((DWORD)(GetTickCount() - dwTime) > IDLEINTERVAL) {
            DoSearch();
            dwTime = GetTickCount();
        }
        PostProgress();
    }
}

// DDEML holds back names for a client that reads slower than the search finds them.
static BOOL IsDeliveryBehind(void)
{
    return dwInstID && win16::ddeml::advise_held_back(dwInstID);
}

// "/fast", "-fast" or "--fast", in any capitals, as Windows programs took their switches.
static BOOL IsFastSwitch(LPCSTR lpszArg, int nLength)
{
    static const char szFast[] = "fast";
    if (nLength > 2 && lpszArg[0] == '-' && lpszArg[1] == '-') {
        lpszArg += 2;
        nLength -= 2;
    } else if (nLength > 1 && (lpszArg[0] == '/' || lpszArg[0] == '-')) {
        lpszArg += 1;
        nLength -= 1;
    } else {
        return FALSE;
    }
    return nLength == (int)sizeof(szFast) - 1 && lstrnicmp(lpszArg, szFast, (WORD)nLength) == 0;
}

// The command line's words, separated by blanks; other words are left alone, as before.
static void ReadCommandLine(LPCSTR lpszCmdLine)
{
    LPCSTR lpsz = lpszCmdLine ? lpszCmdLine : "";
    while (*lpsz) {
        while (*lpsz == ' ' || *lpsz == '\t')
            ++lpsz;
        LPCSTR lpszWord = lpsz;
        while (*lpsz && *lpsz != ' ' && *lpsz != '\t')
            ++lpsz;
        if (lpsz > lpszWord && IsFastSwitch(lpszWord, (int)(lpsz - lpszWord)))
            bFastSearch = TRUE;
    }
    SetUnpacedSearch(bFastSearch);
}

static BOOL InitApp(void)
{
    WNDCLASS wc;
    HWND hWndOther;

    if (!(GetWinFlags() & WF_PMODE))
        return FALSE;

    // A server that runs already is shown; this one starts beside it with its own window and
    // registration. Classes belong to each program here, so ours is registered all the same.
    hWndOther = FindWindow(szClass, NULL);
    if (hWndOther)
        ShowWindow(hWndOther, SW_SHOW);
    if (GetClassInfo(hInst, szClass, &wc))
        return TRUE;

    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = hInst;
    wc.hIcon = LoadIcon(hInst, MAKEINTRESOURCE(IDI_FERRETSV));
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszMenuName = MAKEINTRESOURCE(IDM_FERRETSV);
    wc.lpszClassName = szClass;
    return RegisterClass(&wc) != 0;
}

static BOOL InitInstance(LPSTR lpszCmdLine, int nCmdShow)
{
    int nQueueSize;

    ReadCommandLine(lpszCmdLine);
    for (nQueueSize = 120; nQueueSize >= 9; --nQueueSize)
        if (SetMessageQueue(nQueueSize))
            break;
    if (nQueueSize < 9)
        return FALSE;

    if (DdeInitialize(&dwInstID, (PFNCALLBACK)DDEServerCallback, APPCMD_FILTERINITS, 0) != 0) {
        dwInstID = 0;
        return FALSE;
    }
    ccInfo.iCodePage = CP_WINANSI;
    InitTopicsAndItems();

    hFileContents = GETMEM(CHUNKBUFFERSIZE);
    if (!hFileContents) {
        ErrorMsg(IDS_NOALLOC);
        return FALSE;
    }
    lpszFileContents = LOCKMEM(hFileContents); // locked for the whole run
    if (!lpszFileContents) {
        FREEMEM(hFileContents);
        hFileContents = 0;
        ErrorMsg(IDS_NOLOCK);
        return FALSE;
    }

    DdeNameService(dwInstID, hszAppName, 0, DNS_REGISTER);

    hWndMaster = CreateWindow(szClass, szAppName, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, 0, 300, 200,
                              0, 0, hInst, NULL);
    if (!hWndMaster) {
        UNLOCKMEM(hFileContents);
        FREEMEM(hFileContents);
        hFileContents = 0;
        lpszFileContents = NULL;
        ErrorMsg(IDS_NOWINDOW);
        return FALSE;
    }
    ShowWindow(hWndMaster, nCmdShow);
    UpdateWindow(hWndMaster);
    return TRUE;
}

// Undoes start-up in reverse order; runs on every way out, also after a failed start-up.
static void Cleanup(void)
{
    if (dwInstID)
        DdeNameService(dwInstID, 0, 0, DNS_UNREGISTER);
    if (hFileContents) {
        UNLOCKMEM(hFileContents);
        FREEMEM(hFileContents);
        hFileContents = 0;
        lpszFileContents = NULL;
    }
    ReadAheadStop();
    FreeFoundFileNameBuffer();
    CleanupTopicsAndItems();
    if (dwInstID)
        DdeUninitialize(dwInstID);
    dwInstID = 0;
}

static LRESULT DoDestroy(HWND hWnd)
{
    PostQuitMessage(wExitStatus);
    return 1;
}

static LRESULT DoCommand(HWND hWnd, WPARAM wParam, LPARAM lParam)
{
    DLGPROC lpProc;

    if (wParam != IDM_ABOUT)
        return 0;
    lpProc = (DLGPROC)MakeProcInstance((FARPROC)ABOUTDLGPROC, hInst);
    DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_ABOUT), hWnd, lpProc, 0);
    FreeProcInstance((FARPROC)lpProc);
    SetFocus(hWndMaster);
    return 1;
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    switch (wMessage) {
    case WM_DESTROY:
        return DoDestroy(hWnd);
    case WM_COMMAND:
        return DoCommand(hWnd, wParam, lParam);
    default:
        return DefWindowProc(hWnd, wMessage, wParam, lParam);
    }
}
