/* The USER test program: a small Windows program in the suite's own style whose main window,
 * dialog, boxes and Find dialog the tests drive through win16ctl. It reports what it sees on
 * standard output, one line per event, for the tests to read.
 *
 *   userdemo                 the main window (class "UserDemoClass", title "User Demo")
 *   userdemo hidden          the same, hidden until someone shows it
 *   userdemo askclose        the same, asking in a box before its main window closes
 *   userdemo find TITLE      finds a window titled TITLE of another program, shows it, reports it
 *   userdemo boxes           no window: two boxes (OK/Cancel, then OK) and their answers on stderr
 */
#include <windows.h>
#include <commdlg.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "userdemo.h"

static HINSTANCE hInst;
static HWND hWndMain;
static HWND hWndList;
// The two modeless dialogs, or 0 while there is none. MsgHookProc offers messages to each that is
// not 0, so whoever destroys one sets its handle back to 0.
static HWND hModeless;
static HWND hFindDlg;
static HACCEL hAccel;
// Holds 0 until WinMain registers the message; WndProc checks for that.
static UINT wFindMessage;
// Timer messages taken by the main window. Set to 0 before the test dialog and the Proceed box, so
// the figure reported afterwards covers just the time they were up.
static int nTicks;
// Calls of the message filter from modal loops. It is not set back, so the figure grows from one
// dialog to the next.
static int nHookCalls;
static BOOL bAskClose;
// Room for seven characters and the closing null; the Find dialog is told this size.
static char szFindWhat[8];
// Static because the Find dialog is modeless: it goes on using the structure and its text buffer
// after DoCommand has returned.
static FINDREPLACE FindInfo;

/* Events go to standard output, or to the file USERDEMO_LOG names (when the terminal is the
 * program's screen). */
static void Report(const char* lpszFormat, ...)
{
    // Opened at the first call and kept for the whole run. Append mode leaves earlier lines in
    // place, and a file that cannot be opened sends the events to standard output.
    static FILE* lpLog = std::getenv("USERDEMO_LOG") ? std::fopen(std::getenv("USERDEMO_LOG"), "a") : stdout;
    va_list args;
    va_start(args, lpszFormat);
    std::vfprintf(lpLog ? lpLog : stdout, lpszFormat, args);
    va_end(args);
    std::fputc('\n', lpLog ? lpLog : stdout);
    // Flushed at each line, since a reader at the other end of a pipe or file waits for it while
    // the program goes on running.
    std::fflush(lpLog ? lpLog : stdout);
}

// Serves two callers. The system calls it as the WH_MSGFILTER hook from the modal loops of
// dialogs, boxes and menus; WinMain's loop calls it with the code 0x8001 to have a message handled
// in full.
static DWORD MsgHookProc(int nCode, WPARAM, LPARAM lParam)
{
    LPMSG lpMsg = (LPMSG)lParam;
    // A call from a modal loop is just counted; the 0 tells that loop to handle the message
    // itself.
    if (nCode != 0x8001) {
        nHookCalls++;
        return 0;
    }
    // The dialogs come before the accelerators, so that Tab, Enter and Escape work inside them. A
    // message that one of these steps takes must not be dispatched again.
    if (hModeless && IsDialogMessage(hModeless, lpMsg))
        return 1;
    if (hFindDlg && IsDialogMessage(hFindDlg, lpMsg))
        return 1;
    if (TranslateAccelerator(hWndMain, hAccel, lpMsg))
        return 1;
    TranslateMessage(lpMsg);
    DispatchMessage(lpMsg);
    return 1;
}

// Procedure of the test dialog, both modal and modeless: ModelessDlgProc hands it all but the OK
// and Cancel commands.
static BOOL TestDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    char szName[64];
    switch (wMessage) {
    case WM_INITDIALOG:
        // The edit field takes at most 8 typed characters, well within the 64 bytes szName has
        // when OK reads it.
        SendDlgItemMessage(hDlg, IDC_NAME, EM_LIMITTEXT, 8, 0);
        SendDlgItemMessage(hDlg, IDC_ITEMS, LB_ADDSTRING, 0, (LPARAM)(LPSTR) "one");
        SendDlgItemMessage(hDlg, IDC_ITEMS, LB_ADDSTRING, 0, (LPARAM)(LPSTR) "two");
        SendDlgItemMessage(hDlg, IDC_ITEMS, LB_ADDSTRING, 0, (LPARAM)(LPSTR) "three");
        SetDlgItemText(hDlg, IDC_TEXT, "line 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\nline 6\r\nline 7 is cut between words");
        // The modal dialog reports 42 here, the value DoCommand passes to DialogBoxParam; the
        // modeless one comes through CreateDialog, which passes 0.
        Report("dlg init param=%ld", (long)lParam);
        return TRUE;
    case WM_COMMAND:
        if (wParam == IDOK) {
            // The fields are read before EndDialog, while the controls still exist. With nothing
            // selected in the list, sel is -1.
            GetDlgItemText(hDlg, IDC_NAME, szName, sizeof szName);
            Report("dlg ok name=%s checked=%u sel=%ld", szName, IsDlgButtonChecked(hDlg, IDC_ENABLE),
                   (long)SendDlgItemMessage(hDlg, IDC_ITEMS, LB_GETCURSEL, 0, 0));
            EndDialog(hDlg, IDOK);
            return TRUE;
        }
        if (wParam == IDCANCEL) {
            Report("dlg cancel");
            EndDialog(hDlg, IDCANCEL);
            return TRUE;
        }
        // Notices from the other controls: wParam is the control's id and the high word of lParam
        // the notification code, as 16-bit Windows packs them.
        Report("dlg command id=%u code=%u", (unsigned)wParam, (unsigned)HIWORD(lParam));
        return TRUE;
    }
    return FALSE;
}

/* Like the suite's About box: only command 1 ends it; it sets no focus of its own. */
static BOOL AboutDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM)
{
    if (wMessage == WM_COMMAND) {
        Report("about command %u", (unsigned)wParam);
        // Command 2 (Cancel, which Escape sends) is reported but leaves the dialog open. The
        // result is 0, so DoCommand prints "about result=0" after OK, and likewise for the narrow
        // dialog, which shares this procedure.
        if (wParam == IDOK) {
            EndDialog(hDlg, 0);
            return TRUE;
        }
    }
    return FALSE;
}

static BOOL WideDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM)
{
    if (wMessage == WM_INITDIALOG) {
        SetDlgItemText(hDlg, IDC_WIDETEXT,
                       "The first line is wider than a small terminal: LASTWORD\r\n"
                       "and a short second line.");
        return TRUE;
    }
    if (wMessage == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
        // The command becomes the result: "wide result=1" for OK, 2 for Cancel.
        EndDialog(hDlg, (int)wParam);
        return TRUE;
    }
    return FALSE;
}

/* Reports what its fields hold when OK ends it. */
static BOOL TallDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM)
{
    char szFirst[64], szLast[64];
    if (wMessage == WM_INITDIALOG) {
        SetDlgItemText(hDlg, IDC_TALLFIRST, "first");
        SetDlgItemText(hDlg, IDC_TALLLAST, "last");
        return TRUE;
    }
    // Cancel comes this way too and reports the fields as OK does, with "tall end 2" in place of
    // "tall end 1".
    if (wMessage == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
        GetDlgItemText(hDlg, IDC_TALLFIRST, szFirst, sizeof szFirst);
        GetDlgItemText(hDlg, IDC_TALLLAST, szLast, sizeof szLast);
        Report("tall end %u first=%s last=%s", (unsigned)wParam, szFirst, szLast);
        EndDialog(hDlg, (int)wParam);
        return TRUE;
    }
    return FALSE;
}

// Takes OK and Cancel ahead of TestDlgProc, because that one calls EndDialog, which is for modal
// dialogs; a modeless one has to be destroyed.
static BOOL ModelessDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    if (wMessage == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
        Report("modeless end %u", (unsigned)wParam);
        DestroyWindow(hDlg);
        // From here on MsgHookProc no longer passes messages to the dead window.
        hModeless = 0;
        return TRUE;
    }
    return TestDlgProc(hDlg, wMessage, wParam, lParam);
}

// Hook of the common Find dialog: it gives the dialog a title of its own at the start and leaves
// all other messages to the dialog.
static UINT FindHookProc(HWND hDlg, UINT wMessage, WPARAM, LPARAM)
{
    if (wMessage == WM_INITDIALOG) {
        SetWindowText(hDlg, "Find String");
        return TRUE;
    }
    return FALSE;
}

// Runs one command of the main window, from a menu, an accelerator or the list box. Most cases
// open something, wait for its end and report the result. Returns 1 for a command it knows and 0
// for another.
static LRESULT DoCommand(HWND hWnd, WPARAM wParam, LPARAM lParam)
{
    int nResult;
    switch (wParam) {
    case IDM_DIALOG:
        // The 20 ms timer goes on while the modal loop runs, so a dialog open for 200 ms can count
        // up to about 10 ticks. A count of 0 after a longer stay means the loop passed no timer
        // messages on.
        nTicks = 0;
        nResult = DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_TEST), hWnd, (DLGPROC)TestDlgProc, 42);
        Report("dialog result=%d ticks=%d hooks=%d", nResult, nTicks, nHookCalls);
        // WM_SETFOCUS in WndProc passes the focus on to the list, so the keyboard works there
        // again after the dialog.
        SetFocus(hWnd);
        return 1;
    case IDM_MODELESS:
        hModeless = CreateDialog(hInst, MAKEINTRESOURCE(IDD_TEST), hWnd, (DLGPROC)ModelessDlgProc);
        Report("modeless %u", (unsigned)hModeless);
        return 1;
    case IDM_BOX:
        nTicks = 0;
        // The owner is whichever window has the focus, normally the list box, so this box is owned
        // by a child window, unlike the others, which name the main window.
        nResult = MessageBox(GetFocus(), "Proceed with the test?", "User Demo", MB_OKCANCEL | MB_ICONEXCLAMATION);
        Report("box result=%d ticks=%d", nResult, nTicks);
        return 1;
    case IDM_INFO:
        nResult = MessageBox(hWnd, "Just so you know.", "User Demo", MB_OK | MB_ICONINFORMATION);
        Report("info result=%d", nResult);
        return 1;
    case IDM_FIND:
        std::memset(&FindInfo, 0, sizeof FindInfo);
        FindInfo.lStructSize = 36;
        FindInfo.hwndOwner = hWnd;
        // The hook flag makes the dialog use lpfnHook; the other three hide the direction, case
        // and whole word controls.
        FindInfo.Flags = FR_ENABLEHOOK | FR_HIDEUPDOWN | FR_HIDEMATCHCASE | FR_HIDEWHOLEWORD;
        FindInfo.lpstrFindWhat = szFindWhat;
        FindInfo.wFindWhatLen = sizeof szFindWhat;
        FindInfo.lpfnHook = (LPFRHOOKPROC)MakeProcInstance((FARPROC)FindHookProc, hInst);
        // Returns at once with the dialog still open. Its notices come later as wFindMessage to
        // the owner, and HandleFindMsg takes them.
        hFindDlg = FindText(&FindInfo);
        Report("find dialog %u", (unsigned)hFindDlg);
        return 1;
    case IDM_ABOUT:
        nResult = DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_ABOUT), hWnd, (DLGPROC)AboutDlgProc, 0);
        Report("about result=%d", nResult);
        SetFocus(hWnd);
        return 1;
    case IDM_NARROW:
        nResult = DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_NARROW), hWnd, (DLGPROC)AboutDlgProc, 0);
        Report("narrow result=%d", nResult);
        SetFocus(hWnd);
        return 1;
    case IDM_ACCENTS:
        /* Windows-1252: e acute, e grave, the euro sign, and 0x81, which the code page lacks. */
        nResult = MessageBox(hWnd, "Caf\xE9 cr\xE8me \x80 5 \x81", "Accents", MB_OK);
        Report("accents result=%d", nResult);
        return 1;
    case IDM_COLUMNS:
        nResult = MessageBox(hWnd, "Index\tAddress\n001\t00123000\nab\tcd\tef",
                             "COLUMNS - A caption long enough to run into the close box", MB_OK);
        Report("columns result=%d", nResult);
        return 1;
    case IDM_TALL:
        nResult = DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_TALL), hWnd, (DLGPROC)TallDlgProc, 0);
        Report("tall result=%d", nResult);
        SetFocus(hWnd);
        return 1;
    case IDM_BUSY: {
        // Kept between calls, so the command alternates: the first prints "busy 1" and sets the
        // wait cursor, the second "busy 0" and the arrow.
        static BOOL bBusy = FALSE;
        bBusy = !bBusy;
        SetCursor(LoadCursor(0, bBusy ? IDC_WAIT : IDC_ARROW));
        Report("busy %d", bBusy);
        return 1;
    }
    case IDM_STALL: {
        /* Three seconds of work of its own, taking no message meanwhile. */
        int i;
        Report("stall begins");
        // 300 sleeps of 10 ms make the three seconds. A signal that cuts a sleep short costs 10 ms
        // at most, not the whole wait.
        for (i = 0; i < 300; i++)
            usleep(10000);
        Report("stall done");
        return 1;
    }
    case IDM_WIDE:
        nResult = DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_WIDE), hWnd, (DLGPROC)WideDlgProc, 0);
        Report("wide result=%d", nResult);
        SetFocus(hWnd);
        return 1;
    case IDM_LONG: {
        /* Twenty lines, more than a small terminal has. */
        char szText[600] = "";
        int i;
        // Each turn appends at the end of the text so far, with a line break before every line but
        // the first. Nine lines of 22 characters, eleven of 23 and 19 breaks make 470, which fits
        // in the 600 bytes.
        for (i = 1; i <= 20; i++)
            std::snprintf(szText + std::strlen(szText), sizeof szText - std::strlen(szText), "%sline %d of the long box",
                          i > 1 ? "\n" : "", i);
        nResult = MessageBox(hWnd, szText, "Long", MB_OK | MB_ICONINFORMATION);
        Report("long result=%d", nResult);
        return 1;
    }
    case IDM_GRAYED:
        Report("grayed command ran");
        return 1;
    case IDM_EXIT:
        // Goes past WM_CLOSE, so this way out does not ask, even with askclose.
        DestroyWindow(hWnd);
        return 1;
    // The list box sends its notices as WM_COMMAND with its own id, 100, so they share this switch
    // with the menu commands and no menu id may be 100.
    case IDC_LIST:
        Report("list code=%u sel=%ld", (unsigned)HIWORD(lParam), (long)SendMessage(hWndList, LB_GETCURSEL, 0, 0));
        return 1;
    }
    // A command without a case, such as IDM_PLAIN, ends here and is reported by number.
    Report("command %u", (unsigned)wParam);
    return 0;
}

// Takes a notice of the Find dialog; lParam points to the FINDREPLACE the dialog was opened with,
// its flags and text brought up to date.
static LRESULT HandleFindMsg(HWND, WPARAM, LPARAM lParam)
{
    FINDREPLACE* lpfr = (FINDREPLACE*)lParam;
    Report("find notice flags=0x%lX text=%s", (unsigned long)lpfr->Flags, lpfr->lpstrFindWhat);
    // The first Find Next ends the dialog just as closing it does. The text is reported before
    // that, and the cleared handle keeps MsgHookProc away from the destroyed window.
    if (lpfr->Flags & (FR_DIALOGTERM | FR_FINDNEXT)) {
        DestroyWindow(hFindDlg);
        hFindDlg = 0;
    }
    return 0;
}

static LRESULT WndProc(HWND hWnd, UINT wMessage, WPARAM wParam, LPARAM lParam)
{
    RECT rc;
    // The second test matters while wFindMessage is still 0: WM_NULL is 0 as well and would be
    // taken for a find notice, with an lParam that points to no FINDREPLACE.
    if (wMessage == wFindMessage && wFindMessage)
        return HandleFindMsg(hWnd, wParam, lParam);
    switch (wMessage) {
    case WM_CREATE:
        // Created without a size; WM_SIZE stretches it over the client area. LBS_NOTIFY makes it
        // tell this window of selections and double clicks.
        hWndList = CreateWindow("listbox", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY, 0, 0, 0, 0, hWnd,
                                (HMENU)IDC_LIST, hInst, NULL);
        // The style has no LBS_SORT, so the strings keep this order and the indexes are 0, 1 and
        // 2.
        SendMessage(hWndList, LB_ADDSTRING, 0, (LPARAM)(LPSTR) "alpha");
        SendMessage(hWndList, LB_ADDSTRING, 0, (LPARAM)(LPSTR) "Beta");
        SendMessage(hWndList, LB_ADDSTRING, 0, (LPARAM)(LPSTR) "gamma");
        return 0;
    case WM_SIZE:
        SetWindowPos(hWndList, 0, 0, 0, LOWORD(lParam), HIWORD(lParam), SWP_NOZORDER | SWP_NOMOVE);
        return 0;
    case WM_SETFOCUS:
        SetFocus(hWndList);
        return 0;
    case WM_TIMER:
        nTicks++;
        return 0;
    case WM_COMMAND:
        return DoCommand(hWnd, wParam, lParam);
    case WM_USER:
        // Searches from the top (-1) for the string lParam points to and reports its index. The
        // comparison ignores case, so "BETA" gives "exact=1", and a string that is not there gives
        // -1.
        Report("exact=%ld", (long)SendMessage(hWndList, LB_FINDSTRINGEXACT, (WPARAM)-1, lParam));
        return 0;
    case WM_CLOSE:
        if (bAskClose) {
            int nAnswer = MessageBox(hWnd, "Close User Demo?", "User Demo", MB_OKCANCEL | MB_ICONQUESTION);
            Report("close box result=%d", nAnswer);
            // Any answer but OK returns without DefWindowProc, which would destroy the window.
            if (nAnswer != IDOK)
                return 0;
        }
        DestroyWindow(hWnd);
        return 0;
    case WM_DESTROY:
        // The 7 comes back as wParam of WM_QUIT, so a normal end prints "quit 7" and the program
        // exits with code 7.
        PostQuitMessage(7);
        return 0;
    }
    (void)rc;
    return DefWindowProc(hWnd, wMessage, wParam, lParam);
}

// Runs before any window class is registered, with boxes that have no owner. Each answer is
// written as soon as its box closes: 1 for OK, 2 for Cancel.
static int RunBoxes(void)
{
    int a = MessageBox(0, "First box\nwith two lines", "USERDEMO", MB_OKCANCEL);
    std::fprintf(stderr, "first=%d\n", a);
    int b = MessageBox(0, "Second box", "USERDEMO", MB_OK | MB_ICONINFORMATION);
    std::fprintf(stderr, "second=%d\n", b);
    return 0;
}

int WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR lpszCmdLine, int nCmdShow)
{
    WNDCLASS wc;
    MSG msg;
    HOOKPROC lpHook;

    hInst = hInstance;
    // The words are compared with the whole command line, so an extra blank or second word means
    // the plain main window.
    bAskClose = std::strcmp(lpszCmdLine, "askclose") == 0;
    if (std::strcmp(lpszCmdLine, "boxes") == 0)
        return RunBoxes();
    // Everything after the five characters of "find " is the title, blanks included: "find Hidden
    // Demo" looks for "Hidden Demo". The exit code is 0 either way; "found=0" tells that there was
    // no such window.
    if (std::strncmp(lpszCmdLine, "find ", 5) == 0) {
        HWND hFound = FindWindow("UserDemoClass", lpszCmdLine + 5);
        Report("found=%u", (unsigned)hFound);
        if (hFound)
            ShowWindow(hFound, SW_SHOW);
        return 0;
    }

    std::memset(&wc, 0, sizeof wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszMenuName = MAKEINTRESOURCE(IDM_MAIN);
    wc.lpszClassName = "UserDemoClass";
    if (!RegisterClass(&wc))
        return -1;
    // Comes before the first window is created, because setting the queue size replaces the old
    // queue along with any messages in it.
    if (!SetMessageQueue(120))
        return -1;
    lpHook = (HOOKPROC)MakeProcInstance((FARPROC)MsgHookProc, hInst);
    SetWindowsHook(WH_MSGFILTER, lpHook);
    // Registered before CreateWindow, so WndProc knows the number from its first message on.
    wFindMessage = RegisterWindowMessage(FINDMSGSTRING);
    // WM_CREATE runs inside this call, so hWndList is set when it returns. The hidden window has a
    // title of its own, by which another instance can find it.
    hWndMain = CreateWindow("UserDemoClass", std::strcmp(lpszCmdLine, "hidden") == 0 ? "Hidden Demo" : "User Demo",
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, 0, 400, 200, 0, 0, hInstance, NULL);
    hAccel = LoadAccelerators(hInstance, MAKEINTRESOURCE(IDA_MAIN));
    if (!hWndMain || !hAccel)
        return -1;
    if (std::strcmp(lpszCmdLine, "hidden") != 0) {
        ShowWindow(hWndMain, nCmdShow);
        UpdateWindow(hWndMain);
    }
    // With no timer procedure, the ticks arrive as WM_TIMER at WndProc, every 20 ms at best.
    SetTimer(hWndMain, 1, 20, NULL);
    // Printed once window, accelerators and timer are in place, so a test that has read this line
    // can begin sending input.
    Report("ready hwnd=%u list=%u", (unsigned)hWndMain, (unsigned)hWndList);

    // Ends at WM_QUIT. The hook procedure is called directly here, so the main loop and the modal
    // loops share one filter.
    while (GetMessage(&msg, 0, 0, 0))
        lpHook(0x8001, 0, (LPARAM)&msg);
    UnhookWindowsHook(WH_MSGFILTER, lpHook);
    Report("quit %d", (int)msg.wParam);
    return (int)msg.wParam;
}
