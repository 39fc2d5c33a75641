/* ferretui: the Ferret client's start-up, message loop, main window with its found-file list,
   command dispatch and the browse command. */
#include "ferretui.h"

// Runs the client's windowed side: WinMain sets everything up, pumps messages until WM_QUIT and
// then releases what was set up. Each message goes through MsgHookProc, which offers it to the
// Find dialog and the accelerators before it is dispatched to WndProc, and WndProc hands it to one
// handler per message. Found paths arrive as WM_USER, sent by ProcessFoundFile, and land in a
// child listbox that also serves as the selection for browsing. InitInstance must have succeeded
// before the loop starts, because it creates the hook pointer, the DDEML instance and the windows
// the loop relies on.
HINSTANCE hInst;
HWND hWndMaster;
char szAppName[] = "Ferret Client";
// Scratch buffer shared by the whole client: PokeConfigure and FormatGroupCommand write here as
// well as DoBrowseFile, so its text must be used or copied before any of them can run again.
char szString[STRINGBUFFERSIZE];
const int cbString = sizeof(szString);

static char szClass[] = "FerretClientClass";
static HWND hWndFoundFileListbox;
static HACCEL hAccelTable;
// Called directly by the loop in WinMain and by Windows as the WH_MSGFILTER hook; NULL while no
// hook is installed, which is how Cleanup knows whether to remove it.
static HOOKPROC lpMsgHookProc;
static UINT wFindMessage;

// Hook code that marks a call from WinMain's own loop, so that MsgHookProc can tell it from the
// calls Windows makes for dialogs, message boxes and menus.
#define MSGHOOK_FROMLOOP 0x8001
#define MIN_QUEUE_SIZE 9
#define MAX_QUEUE_SIZE 120

static BOOL InitApp(void);
static BOOL InitInstance(LPSTR lpszCmdLine, int nCmdShow);
static void Cleanup(void);
static LRESULT DoCreate(HWND hWnd);
static LRESULT DoClose(HWND hWnd);
static LRESULT DoDestroy(HWND hWnd);
static LRESULT DoSize(HWND hWnd, WPARAM wParam, LPARAM lParam);
static LRESULT DoSetFocus(HWND hWnd, WPARAM wParam);
static LRESULT DoCommand(HWND hWnd, WPARAM wParam, LPARAM lParam);
static LRESULT DoFileFound(HWND hWnd, WPARAM wParam, LPARAM lParam);
static BOOL DoBrowseFile(HWND hWnd);
static void RunDialog(HWND hWnd, WORD wTemplate, DLGPROC lpfnDlgProc, LPARAM lParam);

int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow)
{
    MSG msg;

    hInst = hInstance;

    if (!InitApp() || !InitInstance(lpszCmdLine, nCmdShow)) {
        Cleanup();
        ErrorMsg(1001);
        return -1;
    }

    // GetMessage returns 0 for WM_QUIT, which DoDestroy posts; msg.wParam then holds the exit code
    // returned below.
    while (GetMessage(&msg, 0, 0, 0))
        (*lpMsgHookProc)(MSGHOOK_FROMLOOP, 0, (LPARAM)(LPMSG)&msg);

    Cleanup();
    return (int)msg.wParam;
}

static BOOL InitApp(void)
{
    WNDCLASS wc;
    HWND hWndRunning;

    if (!(GetWinFlags() & WF_PMODE))
        return FALSE;

    /* A running client is shown, and this start becomes a second client with a window of its
       own. The class belongs to each program here, so this one still needs it registered. */
    hWndRunning = FindWindow(szClass, NULL);
    if (hWndRunning) {
        ShowWindow(hWndRunning, SW_SHOW);
        // A class already registered for this instance needs no second registration, which would
        // fail; otherwise control falls through to RegisterClass.
        if (GetClassInfo(hInst, szClass, &wc))
            return TRUE;
    }

    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = hInst;
    wc.hIcon = LoadIcon(hInst, MAKEINTRESOURCE(IDI_PROGRAM));
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszMenuName = MAKEINTRESOURCE(IDM_FERRETUI);
    wc.lpszClassName = szClass;
    return RegisterClass(&wc) != 0;
}

static BOOL InitInstance(LPSTR lpszCmdLine, int nCmdShow)
{
    int nQueueSize;
    RECT rc;

    // Takes the largest queue Windows will grant, trying 120, 119 and so on down to 9. When even 9
    // is refused the counter leaves the loop at 8, which the test below turns into a failed start.
    // This comes before any window exists, since a new queue discards the messages in the old one.
    for (nQueueSize = MAX_QUEUE_SIZE; nQueueSize >= MIN_QUEUE_SIZE; nQueueSize--) {
        if (SetMessageQueue(nQueueSize))
            break;
    }
    if (nQueueSize < MIN_QUEUE_SIZE)
        return FALSE;

    // DdeInitialize registers a new instance only when the identifier passed in is 0; any other
    // value would mean changing an existing one.
    dwInstID = 0;
    if (DdeInitialize(&dwInstID, (PFNCALLBACK)DDEClientCallback, APPCMD_CLIENTONLY, 0L) != 0)
        return FALSE;

    ccInfo.iCodePage = CP_WINANSI;
    InitTopicsAndItems();

    lpMsgHookProc = (HOOKPROC)MakeProcInstance((FARPROC)MsgHookProc, hInst);
    SetWindowsHook(WH_MSGFILTER, lpMsgHookProc);

    wFindMessage = RegisterWindowMessage(FINDMSGSTRING);

    hWndMaster = CreateWindow(szClass, szAppName, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, 0, 400, 200,
                              0, 0, hInst, NULL);
    // WM_CREATE is handled inside CreateWindow, so DoCreate has already stored the listbox handle
    // by now and both windows can be checked together.
    if (!hWndMaster || !hWndFoundFileListbox)
        return FALSE;

    hAccelTable = LoadAccelerators(hInst, MAKEINTRESOURCE(IDA_FERRETUI));
    if (!hAccelTable)
        return FALSE;

    MakeIconPathName();

    ShowWindow(hWndMaster, nCmdShow);
    GetClientRect(hWndMaster, &rc);
    // The listbox was created without WS_VISIBLE and without a useful size; this fills the client
    // area with it and shows it.
    SetWindowPos(hWndFoundFileListbox, 0, 0, 0, rc.right, rc.bottom,
                 SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOZORDER);
    UpdateWindow(hWndMaster);
    UpdateMainStatus();
    return TRUE;
}

// Also runs after a failed start, so the hook and the DDEML instance are each released only if
// they were obtained. The topics and items are cleaned up while the DDEML instance still exists.
static void Cleanup(void)
{
    if (lpMsgHookProc) {
        UnhookWindowsHook(WH_MSGFILTER, lpMsgHookProc);
        FreeProcInstance((FARPROC)lpMsgHookProc);
        lpMsgHookProc = NULL;
    }
    CleanupTopicsAndItems();
    if (dwInstID) {
        DdeUninitialize(dwInstID);
        dwInstID = 0;
    }
}

DWORD CALLBACK MsgHookProc(int nCode, WPARAM wParam, LPARAM lParam)
{
    LPMSG lpMsg;

    // Calls made by Windows from a modal loop get 0, which leaves the message to that loop;
    // handling it here too would dispatch it twice.
    if (nCode != MSGHOOK_FROMLOOP)
        return 0;

    lpMsg = (LPMSG)lParam;
    // The modeless Find dialog comes first, so that keys typed in it, such as Tab, move within the
    // dialog and are not taken as accelerators of the main window.
    if (hFindDlg && IsDialogMessage(hFindDlg, lpMsg))
        return 1;
    if (TranslateAccelerator(hWndMaster, hAccelTable, lpMsg))
        return 1;
    TranslateMessage(lpMsg);
    DispatchMessage(lpMsg);
    return 1;
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    switch (wMessage) {
    case WM_CREATE:
        return DoCreate(hWnd);
    case WM_DESTROY:
        return DoDestroy(hWnd);
    case WM_SIZE:
        return DoSize(hWnd, wParam, lParam);
    case WM_SETFOCUS:
        return DoSetFocus(hWnd, wParam);
    case WM_CLOSE:
        return DoClose(hWnd);
    case WM_COMMAND:
        return DoCommand(hWnd, wParam, lParam);
    case WM_USER:
        return DoFileFound(hWnd, wParam, lParam);
    default:
        // RegisterWindowMessage returns 0 on failure, and 0 is also WM_NULL; without the first
        // test a WM_NULL would then be treated as a Find dialog message.
        if (wFindMessage && wMessage == wFindMessage)
            return HandleFindMsg(hWnd, wParam, lParam);
        return DefWindowProc(hWnd, wMessage, wParam, lParam);
    }
}

static LRESULT DoCreate(HWND hWnd)
{
    hWndFoundFileListbox = CreateWindow("listbox", "", WS_CHILD | WS_VSCROLL | LBS_NOTIFY, CW_USEDEFAULT, 0,
                                        CW_USEDEFAULT, 0, hWnd, (HMENU)IDC_FOUNDFILES, hInst, NULL);
    return 1;
}

static LRESULT DoClose(HWND hWnd)
{
    if (!bServerTerminated) {
        // A zero conversation handle abandons the outstanding asynchronous transactions of every
        // conversation. The search conversation is closed after that, while the main window still
        // exists; its result is ignored, so a failure there does not keep the window open.
        DdeAbandonTransaction(dwInstID, 0, 0L);
        EndDDESearchFind(hWndMaster, TRUE);
    }
    DestroyWindow(hWnd);
    return 1;
}

static LRESULT DoDestroy(HWND hWnd)
{
    PostQuitMessage(0);
    return 1;
}

static LRESULT DoSize(HWND hWnd, WPARAM wParam, LPARAM lParam)
{
    SetWindowPos(hWndFoundFileListbox, 0, 0, 0, LOWORD(lParam), HIWORD(lParam),
                 SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE);
    return 1;
}

static LRESULT DoSetFocus(HWND hWnd, WPARAM wParam)
{
    // The main window keeps no focus of its own: passing it on lets the arrow keys work in the
    // list, also after RunDialog gives the focus back.
    SetFocus(hWndFoundFileListbox);
    return 1;
}

// Adds a path once and returns 1, or returns 0 when the list already has it. The search covers the
// whole list and ignores case, so C:\A.TXT and c:\a.txt make one entry. The sender uses
// SendMessage, so the path has to stay valid only during this call.
static LRESULT DoFileFound(HWND hWnd, WPARAM wParam, LPARAM lParam)
{
    LPCSTR lpszPath;

    lpszPath = (LPCSTR)lParam;
    if (SendMessage(hWndFoundFileListbox, LB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)lpszPath) != LB_ERR)
        return 0;
    SendMessage(hWndFoundFileListbox, LB_ADDSTRING, 0, (LPARAM)lpszPath);
    UpdateMainStatus();
    return 1;
}

static void RunDialog(HWND hWnd, WORD wTemplate, DLGPROC lpfnDlgProc, LPARAM lParam)
{
    DLGPROC lpfnProc;

    lpfnProc = (DLGPROC)MakeProcInstance((FARPROC)lpfnDlgProc, hInst);
    // Returns only when the dialog has closed, so lParam may point to the caller's local data, as
    // DoBrowseFile does with bfInfo.
    DialogBoxParam(hInst, MAKEINTRESOURCE(wTemplate), hWnd, lpfnProc, lParam);
    FreeProcInstance((FARPROC)lpfnProc);
    SetFocus(hWnd);
}

static LRESULT DoCommand(HWND hWnd, WPARAM wParam, LPARAM lParam)
{
    WORD wNotification;

    wNotification = HIWORD(lParam);
    switch (wParam) {
    case IDM_FIND:
        return (LRESULT)DoFindDlg(hWnd);

    case IDM_CONFIGURE:
        RunDialog(hWnd, IDD_CONFIGURE, ConfigureDlgProc, 0);
        return 1;

    case IDM_CLEAR:
        SendMessage(hWndFoundFileListbox, LB_RESETCONTENT, 0, 0L);
        UpdateMainStatus();
        return 1;

    case IDM_BROWSE:
        // The menu command carries no listbox notification, so one is supplied to pass the test
        // below; real notifications other than a double click, such as a changed selection, do
        // nothing.
        wNotification = LBN_DBLCLK;
        /* a double click in the list, as far as browsing goes */
        [[fallthrough]];
    case IDC_FOUNDFILES:
        if (wNotification == LBN_DBLCLK)
            return DoBrowseFile(hWnd);
        return 1;

    case IDM_DDE_TOPICS:
    case IDM_DDE_SYSITEMS:
    case IDM_DDE_RETURNMESSAGE:
    case IDM_DDE_STATUS:
    case IDM_DDE_FORMATS:
    case IDM_DDE_HELP:
        return DoDDESystemTopic(hWnd, wParam);

    case IDM_ABOUT:
        RunDialog(hWnd, IDD_ABOUT, ABOUTDLGPROC, 0);
        return 1;

    default:
        return 0;
    }
}

/* The browse command: reads the selected file into a block and shows it in dialog 300. */
static BOOL DoBrowseFile(HWND hWnd)
{
    LONG lSelection;
    LONG lTextLength;
    OFSTRUCT ofInfo;
    HFILE hFile;
    LONG lFileSize;
    LONG lRead;
    HGLOBAL hFileContents;
    LPSTR lpszFileContents;
    BROWSEFILEINFO bfInfo;
    char szErrMsg[256];

    lSelection = SendMessage(hWndFoundFileListbox, LB_GETCURSEL, 0, 0L);
    lTextLength = lSelection == LB_ERR ? LB_ERR
                                       : SendMessage(hWndFoundFileListbox, LB_GETTEXTLEN, (WPARAM)lSelection, 0L);
    /* An entry too long for the text buffer is no file name that could be opened. */
    if (lSelection == LB_ERR || lTextLength == LB_ERR || lTextLength >= PATHBUFFERSIZE) {
        ErrorMsg(1005);
        return FALSE;
    }
    SendMessage(hWndFoundFileListbox, LB_GETTEXT, (WPARAM)lSelection, (LPARAM)(LPSTR)szString);

    // Denying others write access keeps the file from changing between measuring it and reading
    // it.
    hFile = OpenFile(szString, &ofInfo, OF_READ | OF_SHARE_DENY_WRITE);
    if (hFile == HFILE_ERROR) {
        char szFormat[256];
        LoadString(hInst, 1006, szFormat, sizeof(szFormat));
        wsprintf(szErrMsg, szFormat, (LPSTR)szString, (LPCSTR)OPENFILEERRORMSG(ofInfo.nErrCode));
        MessageBox(GetFocus(), szErrMsg, szAppName, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }

    // Seeking to the end yields the size; a negative result means failure and allocates nothing,
    // which leads to error 1009 below.
    lFileSize = _llseek(hFile, 0L, 2);
    /* One more byte than the file holds ends the text; an empty file keeps its empty block,
       which cannot be locked. */
    hFileContents = lFileSize < 0 ? 0 : GETMEM(lFileSize > 0 ? (DWORD)lFileSize + 1 : 0);
    lpszFileContents = hFileContents ? LOCKMEM(hFileContents) : NULL;
    if (!lpszFileContents) {
        if (hFileContents)
            FREEMEM(hFileContents);
        _lclose(hFile);
        ErrorMsg(1009);
        return FALSE;
    }

    _llseek(hFile, 0L, 0);
    lRead = _hread(hFile, lpszFileContents, lFileSize);
    if (lRead < 0) {
        UNLOCKMEM(hFileContents);
        FREEMEM(hFileContents);
        _lclose(hFile);
        ErrorMsg(1009);
        return FALSE;
    }
    // The end follows the bytes actually read, not the measured size: 10 bytes read from a 10-byte
    // file put the zero at index 10 of an 11-byte block.
    lpszFileContents[lRead] = '\0';
    UNLOCKMEM(hFileContents);
    _lclose(hFile);

    // The name is copied out of szString because other code may reuse that buffer while the dialog
    // is open.
    lstrcpyn(bfInfo.szBaseName, GetBaseName(szString), sizeof(bfInfo.szBaseName));
    bfInfo.dwFileSize = (DWORD)lRead;
    bfInfo.hFileContents = hFileContents;

    RunDialog(hWndMaster, IDD_BROWSE, BrowseFileDlgProc, (LPARAM)(LPBROWSEFILEINFO)&bfInfo);

    // The block stays owned by this function, and the dialog is gone by now, so nothing still
    // shows its text.
    FREEMEM(hFileContents);
    return TRUE;
}
