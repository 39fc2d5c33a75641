// USER in the test's own process, headless: the messages of the controls, the queue and the
// dialog helpers, called as a program calls them.
#include "win16/testing/TempPrefix.h"
#include "win16/user/Dialogs.h"

#include "../Backend.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Each test gets a new top-level parent window, while the temporary prefix and the registered
// window class are shared by the suite. Controls are made as children of the parent, so destroying
// it in TearDown disposes of them too.
class ControlsTest : public ::testing::Test {
protected:
    // Runs before the suite's first USER call, so both the backend choice and the prefix are in
    // place when USER needs them.
    static void SetUpTestSuite()
    {
        ::setenv("WIN16_UI", "headless", 1);
        s_prefix = new win16::testing::TempPrefix; // the desktop of this process, for all its tests
    }

    static void TearDownTestSuite()
    {
        delete s_prefix;
        s_prefix = nullptr;
        ::unsetenv("WIN16_UI");
    }

    void SetUp() override
    {
        // The framework builds a new fixture object for each test, so the flag has to be static to
        // outlive it. It is set only after registration succeeds, and a failed attempt is
        // therefore tried again by the next test.
        static bool registered = false;
        if (!registered) {
            WNDCLASS wc{};
            wc.lpfnWndProc = DefWindowProc;
            wc.lpszClassName = "ControlsTestParent";
            ASSERT_NE(RegisterClass(&wc), 0);
            registered = true;
        }
        m_parent = CreateWindow("ControlsTestParent", "Parent", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, 0, 0, 0, nullptr);
        ASSERT_NE(m_parent, 0);
    }

    void TearDown() override
    {
        // A test may already have closed the parent itself, as the WM_CLOSE test does.
        if (IsWindow(m_parent))
            DestroyWindow(m_parent);
        MSG m;
        // The queue outlives the fixture, so messages left in it would turn up in the next test's
        // GetMessage.
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE | PM_NOYIELD)) {
        }
    }

    // The fixed 160 by 64 pixels are what the line and scroll numbers in the tests rest on: 20
    // cells of 8 pixels across and 4 rows of 16 pixels down.
    HWND child(const char* cls, DWORD style, int id, const char* text = "")
    {
        return CreateWindow(cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 160, 64, m_parent, HMENU(id), 0, nullptr);
    }

    // Passes only the pointer, so the string must live until SendMessage returns. A temporary
    // inside the call expression does.
    static LPARAM text(const char* s) { return reinterpret_cast<LPARAM>(s); }

    HWND m_parent = 0;
    static win16::testing::TempPrefix* s_prefix;
};

win16::testing::TempPrefix* ControlsTest::s_prefix = nullptr;

TEST_F(ControlsTest, ListBoxKeepsItsItemsAndFindsThemWithoutRegardToCase)
{
    HWND lb = child("listbox", LBS_NOTIFY, 100);
    ASSERT_NE(lb, 0);
    EXPECT_EQ(SendMessage(lb, LB_ADDSTRING, 0, text("C:\\DOCS\\A.TXT")), 0);
    EXPECT_EQ(SendMessage(lb, LB_ADDSTRING, 0, text("C:\\DOCS\\B.TXT")), 1);
    EXPECT_EQ(SendMessage(lb, LB_ADDSTRING, 0, text("c:\\docs\\a.txt.bak")), 2); // unsorted: appended
    EXPECT_EQ(SendMessage(lb, LB_GETCOUNT, 0, 0), 3);

    struct Find {
        int start;
        const char* text;
        LRESULT exact;
    } const finds[] = {
        {-1, "c:\\docs\\a.txt", 0},     // whole text, any case
        {-1, "C:\\DOCS\\B.TXT", 1},
        {0, "C:\\DOCS\\A.TXT", 0},      // from after 0, wrapping round to 0
        {-1, "C:\\DOCS", LB_ERR},       // a prefix is not an exact match
        {-1, "C:\\DOCS\\A.TXT.BAK", 2},
    };
    for (const auto& f : finds)
        EXPECT_EQ(SendMessage(lb, LB_FINDSTRINGEXACT, WPARAM(f.start), text(f.text)), f.exact) << f.text;
    // The same kind of shortened text that the exact search refuses is enough here, because a
    // match at the start of the item counts.
    EXPECT_EQ(SendMessage(lb, LB_FINDSTRING, WPARAM(-1), text("c:\\docs\\b")), 1);

    char buf[64];
    // "C:\DOCS\B.TXT" has 13 characters; both messages leave the terminating NUL out of the count.
    EXPECT_EQ(SendMessage(lb, LB_GETTEXTLEN, 1, 0), 13);
    EXPECT_EQ(SendMessage(lb, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(buf)), 13);
    EXPECT_STREQ(buf, "C:\\DOCS\\B.TXT");
    // With three items the valid indexes are 0 to 2, so 3 is the first one past the end. The -1 on
    // the next line tries the other side.
    EXPECT_EQ(SendMessage(lb, LB_GETTEXT, 3, reinterpret_cast<LPARAM>(buf)), LB_ERR);
    EXPECT_EQ(SendMessage(lb, LB_GETTEXTLEN, WPARAM(-1), 0), LB_ERR);

    EXPECT_EQ(SendMessage(lb, LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_EQ(SendMessage(lb, LB_SETCURSEL, 2, 0), 2);
    EXPECT_EQ(SendMessage(lb, LB_GETCURSEL, 0, 0), 2);
    // The failed call also drops the earlier selection of item 2, which is why the next query
    // answers LB_ERR.
    EXPECT_EQ(SendMessage(lb, LB_SETCURSEL, 3, 0), LB_ERR);
    EXPECT_EQ(SendMessage(lb, LB_GETCURSEL, 0, 0), LB_ERR);

    SendMessage(lb, LB_RESETCONTENT, 0, 0);
    EXPECT_EQ(SendMessage(lb, LB_GETCOUNT, 0, 0), 0);
    EXPECT_EQ(SendMessage(lb, LB_FINDSTRINGEXACT, WPARAM(-1), text("C:\\DOCS\\A.TXT")), LB_ERR);
}

TEST_F(ControlsTest, SortedListBoxInsertsInOrder)
{
    HWND lb = child("LISTBOX", LBS_SORT, 101);
    // The order of adding makes the list insert at both places that matter: "Apple" goes before
    // "pear", then "banana" between the two.
    for (const char* s : {"pear", "Apple", "banana"})
        SendMessage(lb, LB_ADDSTRING, 0, text(s));
    char buf[16];
    const char* expected[] = {"Apple", "banana", "pear"};
    for (int i = 0; i < 3; ++i) {
        SendMessage(lb, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buf));
        EXPECT_STREQ(buf, expected[i]);
    }
}

TEST_F(ControlsTest, EditFieldKeepsItsLimitForTypingButNotForSetText)
{
    HWND ed = child("edit", ES_AUTOHSCROLL | WS_BORDER, 102);
    SendMessage(ed, EM_LIMITTEXT, 4, 0);
    for (char c : std::string("123456"))
        SendMessage(ed, WM_CHAR, WPARAM(c), 0);
    char buf[16];
    GetWindowText(ed, buf, sizeof buf);
    EXPECT_STREQ(buf, "1234");
    SendMessage(ed, WM_CHAR, 8, 0); // backspace
    GetWindowText(ed, buf, sizeof buf);
    EXPECT_STREQ(buf, "123");
    // lParam packs the start in its low word and the end in its high word; 0xFFFF reaches to the
    // end of the text. With everything selected the replacement has the whole limit of 4 to fill,
    // so "abcdefg" is cut to "abcd".
    SendMessage(ed, EM_SETSEL, 0, MAKELPARAM(0, 0xFFFF));
    SendMessage(ed, EM_REPLACESEL, 0, text("abcdefg"));
    GetWindowText(ed, buf, sizeof buf);
    EXPECT_STREQ(buf, "abcd");
    SetWindowText(ed, "longer than four");
    GetWindowText(ed, buf, sizeof buf);
    EXPECT_STREQ(buf, "longer than fou"); // cut only by the 16-byte buffer
    EXPECT_EQ(GetWindowTextLength(ed), 16);

    HWND ro = child("edit", ES_MULTILINE | ES_READONLY | WS_VSCROLL, 103, "one\r\ntwo\r\nthree");
    // The typed character must be ignored: the length stays 15, which is 11 letters and two line
    // breaks of two characters each.
    SendMessage(ro, WM_CHAR, 'x', 0);
    EXPECT_EQ(GetWindowTextLength(ro), 15);
    EXPECT_EQ(SendMessage(ro, EM_GETLINECOUNT, 0, 0), 3);
}

TEST_F(ControlsTest, MultiLineFieldsWrapBetweenWordsUnlessTheyScrollSideways)
{
    // 160 pixels: 20 cells, 19 of text beside the bar, 4 rows shown.
    const char* text = "short\r\nthe first long line wraps here\r\nabcdefghijklmnopqrstuvwxyz";
    // The wrapped lines are "short", "the first long line", "wraps here", the alphabet's first 19
    // letters and its last 7. Offsets count the original text with its line breaks: 7 for "short"
    // and its break, 19 for the next line and 1 for the blank give 27.
    HWND wrap = child("edit", ES_MULTILINE | ES_READONLY | WS_VSCROLL, 107, text);
    HWND wide = child("edit", ES_MULTILINE | ES_READONLY | WS_VSCROLL | ES_AUTOHSCROLL, 108, text);
    // "the first long line" fits in 19; a word longer than the field is cut at its edge.
    EXPECT_EQ(SendMessage(wrap, EM_GETLINECOUNT, 0, 0), 5);
    EXPECT_EQ(SendMessage(wide, EM_GETLINECOUNT, 0, 0), 3);
    EXPECT_EQ(SendMessage(wrap, EM_LINEINDEX, 2, 0), 27); // "wraps here" starts after the blank
    EXPECT_EQ(SendMessage(wrap, EM_LINELENGTH, 27, 0), 10);
    EXPECT_EQ(SendMessage(wrap, EM_LINEFROMCHAR, 40, 0), 3);
    // Scrolling follows the wrapped lines: the last of five lines is the bottom of four rows.
    SendMessage(wrap, WM_KEYDOWN, VK_END, 0);
    EXPECT_EQ(SendMessage(wrap, EM_GETFIRSTVISIBLELINE, 0, 0), 1);
    // Three unwrapped lines fit into the four rows, so going to the end scrolls nothing.
    SendMessage(wide, WM_KEYDOWN, VK_END, 0);
    EXPECT_EQ(SendMessage(wide, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
}

TEST_F(ControlsTest, FieldsScrollToKeepTheCaretAndTheSelectionInView)
{
    // 160 pixels: 20 cells of text.
    HWND ed = child("edit", ES_AUTOHSCROLL, 105);
    for (int i = 0; i < 30; ++i)
        SendMessage(ed, WM_CHAR, WPARAM('a' + i % 26), 0);
    EXPECT_EQ(SendMessage(ed, EM_GETFIRSTVISIBLELINE, 0, 0), 11); // the caret at 30 is the last cell shown
    SendMessage(ed, WM_KEYDOWN, VK_HOME, 0);
    EXPECT_EQ(SendMessage(ed, EM_GETFIRSTVISIBLELINE, 0, 0), 0);

    // A shorter text in place of a scrolled one shows from its first character, however it
    // came: typed over the selection, replaced, or the rest deleted.
    struct Case {
        const char* how;
        void (*replace)(HWND);
        // The replacement text has 25 characters, so the caret at 25 takes the last of 20 cells
        // and column 6 comes first. The other two cases leave one and five characters, which fit
        // from column 0.
        LRESULT first; // the first column shown after it
    } const cases[] = {
        {"typed over", [](HWND h) { SendMessage(h, EM_SETSEL, 0, MAKELPARAM(0, 0xFFFF)); SendMessage(h, WM_CHAR, 'x', 0); }, 0},
        {"replaced", [](HWND h) { SendMessage(h, EM_SETSEL, 0, MAKELPARAM(0, 0xFFFF)); SendMessage(h, EM_REPLACESEL, 0, LPARAM("0123456789abcdefghijklmno")); }, 6},
        {"deleted", [](HWND h) { SendMessage(h, EM_SETSEL, 5, MAKELPARAM(5, 0xFFFF)); SendMessage(h, WM_KEYDOWN, VK_DELETE, 0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        SetWindowText(ed, "");
        for (int i = 0; i < 30; ++i)
            SendMessage(ed, WM_CHAR, WPARAM('a' + i % 26), 0);
        // Proves the field really is scrolled before the replacement. Otherwise the cases that
        // expect 0 would pass without testing anything.
        ASSERT_EQ(SendMessage(ed, EM_GETFIRSTVISIBLELINE, 0, 0), 11);
        c.replace(ed);
        EXPECT_EQ(SendMessage(ed, EM_GETFIRSTVISIBLELINE, 0, 0), c.first);
    }

    // 64 pixels: four rows of items.
    HWND lb = child("listbox", LBS_NOTIFY, 106);
    for (int i = 0; i < 10; ++i)
        SendMessage(lb, LB_ADDSTRING, 0, text(std::to_string(i).c_str()));
    // Item 7 becomes the last of four visible rows, so the top is 7 - 3 = 4. For item 9 below it
    // is 6 by the same sum.
    SendMessage(lb, LB_SETCURSEL, 7, 0);
    EXPECT_EQ(SendMessage(lb, LB_GETTOPINDEX, 0, 0), 4);
    SendMessage(lb, WM_KEYDOWN, VK_HOME, 0);
    EXPECT_EQ(SendMessage(lb, LB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(SendMessage(lb, LB_GETTOPINDEX, 0, 0), 0);
    SendMessage(lb, WM_KEYDOWN, VK_END, 0);
    EXPECT_EQ(SendMessage(lb, LB_GETCURSEL, 0, 0), 9);
    EXPECT_EQ(SendMessage(lb, LB_GETTOPINDEX, 0, 0), 6);
}

TEST_F(ControlsTest, DialogItemsReadNumbersAndCheckBoxes)
{
    HWND ed = child("edit", 0, 204);
    struct Case {
        const char* text;
        BOOL translated;
        UINT value;
    } const cases[] = {
        {"12", TRUE, 12},     {"", FALSE, 0},     {"abc", FALSE, 0},  {"12x", FALSE, 0},
        {" 7", TRUE, 7},      {"65535", TRUE, 65535}, {"65536", FALSE, 0}, {"-1", FALSE, 0},
    };
    for (const auto& c : cases) {
        SetWindowText(ed, c.text);
        // Neither TRUE nor FALSE, so a call that forgets to write the flag fails the comparison.
        BOOL translated = 2;
        UINT v = GetDlgItemInt(m_parent, 204, &translated, FALSE);
        EXPECT_EQ(translated, c.translated) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    SetDlgItemInt(m_parent, 204, 2000, FALSE);
    char buf[8];
    GetDlgItemText(m_parent, 204, buf, sizeof buf);
    EXPECT_STREQ(buf, "2000");

    child("button", BS_AUTOCHECKBOX, 202, "Continuous");
    EXPECT_EQ(IsDlgButtonChecked(m_parent, 202), 0u);
    CheckDlgButton(m_parent, 202, 1);
    EXPECT_EQ(IsDlgButtonChecked(m_parent, 202), 1u);
    EXPECT_EQ(GetDlgItem(m_parent, 999), 0);
    // An id without a control gives 0 instead of reaching some other window.
    EXPECT_EQ(SendDlgItemMessage(m_parent, 999, WM_GETTEXTLENGTH, 0, 0), 0);
}

TEST_F(ControlsTest, QueueOrderQuitAndRegisteredMessages)
{
    UINT a = RegisterWindowMessage("commdlg_FindReplace");
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(RegisterWindowMessage("COMMDLG_FINDREPLACE"), a); // names ignore case
    EXPECT_NE(RegisterWindowMessage("something else"), a);

    PostMessage(m_parent, WM_USER + 1, 1, 0);
    PostMessage(m_parent, WM_USER + 2, 2, 0);
    // The quit is requested before either message is read, so the checks below show that it waits
    // for both to be taken first.
    PostQuitMessage(5);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE | PM_NOYIELD));
    EXPECT_EQ(m.message, UINT(WM_USER + 1)); // still there
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.wParam, 1u);
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.wParam, 2u);
    // The quit message comes when nothing else waits, and GetMessage then says FALSE.
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, UINT(WM_QUIT));
    EXPECT_EQ(m.wParam, 5u);
    // The quit message was used up by the last GetMessage and is not reported a second time.
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE | PM_NOYIELD));
}

TEST_F(ControlsTest, CloseDestroysThroughDefWindowProcAndChildrenGoToo)
{
    HWND lb = child("listbox", 0, 100);
    EXPECT_TRUE(IsWindow(lb));
    EXPECT_EQ(GetParent(lb), m_parent);
    // The parent's class uses DefWindowProc directly, and SendMessage returns after the procedure
    // has run, so both windows can be checked at once without a message loop.
    SendMessage(m_parent, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(m_parent));
    EXPECT_FALSE(IsWindow(lb));
    EXPECT_EQ(SendMessage(lb, LB_GETCOUNT, 0, 0), 0); // a dead handle answers nothing
}

TEST_F(ControlsTest, FocusMovesWithSetFocusAndLeavesADisabledWindow)
{
    HWND a = child("edit", WS_TABSTOP, 1);
    HWND b = child("button", WS_TABSTOP, 2, "OK");
    SetFocus(a);
    EXPECT_EQ(GetFocus(), a);
    // SetFocus answers with the window that had the focus before.
    EXPECT_EQ(SetFocus(b), a);
    EXPECT_EQ(GetFocus(), b);
    EnableWindow(b, FALSE);
    EXPECT_FALSE(IsWindowEnabled(b));
    // Only the loss of focus is checked, not which window receives it.
    EXPECT_NE(GetFocus(), b);
}

// A dialog built from a template in memory: WM_INITDIALOG gets the parameter, EndDialog's value
// comes back from the modal loop, which keeps running timers.
int g_ticks = 0;

// Stands in for a program's dialog procedure. The && chain counts only ticks of timer 7; the first
// two are counted but fall through to FALSE, and the third ends the dialog.
BOOL TimerDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        EXPECT_EQ(lParam, 1234);
        SetTimer(hDlg, 7, 10, nullptr);
        return TRUE;
    }
    if (msg == WM_TIMER && wParam == 7 && ++g_ticks == 3) {
        // Stopping the timer before ending the dialog keeps further ticks from raising the count,
        // which the test expects to be exactly 3.
        KillTimer(hDlg, 7);
        EndDialog(hDlg, 42);
        return TRUE;
    }
    return FALSE;
}

TEST_F(ControlsTest, ModalDialogDeliversTimersAndReturnsEndDialogsValue)
{
    win16::res::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
    t.cx = 100;
    t.cy = 40;
    t.caption = "Timers";
    win16::res::DialogControl ok;
    ok.class_name = "BUTTON";
    ok.text = "OK";
    ok.id = IDOK;
    ok.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
    ok.cx = 40;
    ok.cy = 14;
    t.controls.push_back(ok);
    // The counter is global. If the test is repeated in one process it would start at 3, never
    // equal 3 again, and the dialog would not end.
    g_ticks = 0;
    // Blocks in the modal loop until the third tick; 1234 is checked when WM_INITDIALOG arrives.
    int result = win16::user::dialog_box_indirect(0, t, m_parent, TimerDlgProc, 1234);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(g_ticks, 3);
    EXPECT_TRUE(IsWindowEnabled(m_parent)); // the owner is enabled again
}

} // namespace

namespace {

// Each row is converted in both directions, so it may hold only characters that exist on both
// sides; the lossy conversions are checked after the loop. In the euro row the blank also ends the
// hex escape, since "\x805" would be read as a single number.
TEST(CodePage, AnsiTextsBecomeUtf8AndBack)
{
    struct Case {
        std::string ansi;
        std::string utf8;
    } const cases[] = {
        {"plain", "plain"},
        {"caf\xE9", "caf\xC3\xA9"},              // é, in both halves of Latin-1
        {"\x80 5", "\xE2\x82\xAC 5"},             // the euro sign of Windows-1252
        {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win16::user::ansi_to_utf8(c.ansi), c.utf8);
        EXPECT_EQ(win16::user::utf8_to_ansi(c.utf8), c.ansi);
    }
    // What the code page cannot hold becomes a question mark; 0x81 has no character to show.
    EXPECT_EQ(win16::user::utf8_to_ansi("\xE2\x98\x83x"), "?x");
    // The three bytes are U+FFFD, the replacement character, so converting them back would not
    // restore 0x81.
    EXPECT_EQ(win16::user::ansi_to_utf8("\x81"), "\xEF\xBF\xBD");
}

} // namespace
