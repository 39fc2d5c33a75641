// FindText: the modeless Find dialog. It reports to its owner through the registered message
// FINDMSGSTRING with the caller's FINDREPLACE record: FR_FINDNEXT when Find Next is pressed
// (the typed text already copied into lpstrFindWhat), FR_DIALOGTERM when it is closed.
#include "commdlg.h"

#include "win16/resource/Resources.h"
#include "win16/user/Dialogs.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

// Shared by the template, which gives the controls these ids, and by FindDlgProc and notify_owner,
// which look them up. The two push buttons use IDOK and IDCANCEL instead.
enum : int {
    kLabel = 100,
    kFindWhat = 101,
    kWholeWord = 102,
    kMatchCase = 103,
    kDirection = 104,
    kUp = 105,
    kDown = 106,
};

// Cleared at the start of each FindText call and set on its failures, so CommDlgExtendedError
// speaks of the latest call only.
DWORD g_last_error = 0;

// The record each open Find dialog reports with.
std::map<HWND, FINDREPLACE*>& records()
{
    // Holds the caller's own pointers, not copies: a record and its text buffer must stay valid
    // until the dialog is destroyed. FindDlgProc adds the entry at WM_INITDIALOG and erases it at
    // WM_DESTROY.
    static std::map<HWND, FINDREPLACE*> map;
    return map;
}

// An FR_HIDE flag leaves the control out of the template altogether, while an FR_NO flag keeps it
// but disabled. notify_owner relies on the difference when it asks whether a control exists.
win16::res::DialogTemplate find_template(DWORD flags)
{
    win16::res::DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
    t.x = 30;
    t.y = 24;
    t.cx = 236;
    // Without the options below the text field the dialog is no taller than its buttons need.
    bool bare = (flags & FR_HIDEWHOLEWORD) && (flags & FR_HIDEMATCHCASE) && (flags & FR_HIDEUPDOWN);
    // The Cancel button ends at 23 + 14 = 37, so 42 is enough for it. The case box (42 + 12) and
    // the Direction frame (26 + 28) both end at 54, which needs the 62.
    t.cy = bare ? 42 : 62;
    t.caption = "Find";
    auto add = [&](const char* cls, const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
        win16::res::DialogControl c;
        c.class_name = cls;
        c.text = text;
        c.id = id;
        c.x = x;
        c.y = y;
        c.cx = cx;
        c.cy = cy;
        c.style = WS_CHILD | WS_VISIBLE | style;
        t.controls.push_back(c);
    };
    // The label has to come right before the edit field: its mnemonic moves the focus to the next
    // control that can take it.
    add("STATIC", "Fi&nd What:", kLabel, 4, 8, 42, 8, SS_LEFT);
    add("EDIT", "", kFindWhat, 47, 7, 128, 12, WS_BORDER | WS_GROUP | WS_TABSTOP | ES_AUTOHSCROLL);
    if (!(flags & FR_HIDEWHOLEWORD))
        add("BUTTON", "Match &Whole Word Only", kWholeWord, 4, 26, 100, 12,
            BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP | ((flags & FR_NOWHOLEWORD) ? WS_DISABLED : 0));
    if (!(flags & FR_HIDEMATCHCASE))
        add("BUTTON", "Match &Case", kMatchCase, 4, 42, 64, 12,
            BS_AUTOCHECKBOX | WS_TABSTOP | ((flags & FR_NOMATCHCASE) ? WS_DISABLED : 0));
    if (!(flags & FR_HIDEUPDOWN)) {
        DWORD off = (flags & FR_NOUPDOWN) ? WS_DISABLED : 0;
        add("BUTTON", "Direction", kDirection, 107, 26, 68, 28, BS_GROUPBOX | WS_GROUP);
        // WS_GROUP here and its absence on Down put the two in one radio group, so checking one
        // clears the other. Find Next starts the next group.
        add("BUTTON", "&Up", kUp, 111, 38, 20, 12, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP | off);
        add("BUTTON", "&Down", kDown, 138, 38, 30, 12, BS_AUTORADIOBUTTON | off);
    }
    add("BUTTON", "&Find Next", IDOK, 182, 5, 50, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP);
    add("BUTTON", "Cancel", IDCANCEL, 182, 23, 50, 14, BS_PUSHBUTTON | WS_GROUP | WS_TABSTOP);
    return t;
}

// The hook runs only if the flag and the pointer are both set. Without one the answer is FALSE,
// which lets FindDlgProc handle the message itself.
BOOL call_hook(FINDREPLACE* fr, HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!(fr->Flags & FR_ENABLEHOOK) || !fr->lpfnHook)
        return FALSE;
    return fr->lpfnHook(hDlg, msg, wParam, lParam) ? TRUE : FALSE;
}

void notify_owner(HWND hDlg, FINDREPLACE* fr, DWORD notice)
{
    // The record is reused for every message, so the previous notice is removed first and the
    // owner sees exactly one.
    fr->Flags &= ~(FR_FINDNEXT | FR_REPLACE | FR_REPLACEALL | FR_DIALOGTERM);
    if (notice == FR_FINDNEXT) {
        // The text goes into the caller's buffer first, cut to its size.
        GetDlgItemText(hDlg, kFindWhat, fr->lpstrFindWhat, fr->wFindWhatLen);
        // If the caller hid a control, its flag in the record stays as the caller set it. The same
        // holds for the two checks below.
        if (GetDlgItem(hDlg, kMatchCase)) {
            if (IsDlgButtonChecked(hDlg, kMatchCase))
                fr->Flags |= FR_MATCHCASE;
            else
                fr->Flags &= ~FR_MATCHCASE;
        }
        if (GetDlgItem(hDlg, kWholeWord)) {
            if (IsDlgButtonChecked(hDlg, kWholeWord))
                fr->Flags |= FR_WHOLEWORD;
            else
                fr->Flags &= ~FR_WHOLEWORD;
        }
        if (GetDlgItem(hDlg, kDown)) {
            if (IsDlgButtonChecked(hDlg, kDown))
                fr->Flags |= FR_DOWN;
            else
                fr->Flags &= ~FR_DOWN;
        }
    }
    fr->Flags |= notice;
    // SendMessage returns only after the owner has handled the notice, so the owner may already
    // have destroyed the dialog by then.
    SendMessage(fr->hwndOwner, RegisterWindowMessage(FINDMSGSTRING), 0, reinterpret_cast<LPARAM>(fr));
}

BOOL FindDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        auto* fr = reinterpret_cast<FINDREPLACE*>(lParam);
        records()[hDlg] = fr;
        // Leaves room for the terminating zero: a buffer of 80 takes 79 typed characters.
        SendDlgItemMessage(hDlg, kFindWhat, EM_LIMITTEXT, WPARAM(fr->wFindWhatLen - 1), 0);
        // The previous text, as far as the record says it is terminated within its buffer.
        std::string text(fr->lpstrFindWhat, strnlen(fr->lpstrFindWhat, fr->wFindWhatLen - 1));
        SetDlgItemText(hDlg, kFindWhat, text.c_str());
        EnableWindow(GetDlgItem(hDlg, IDOK), text.empty() ? FALSE : TRUE);
        CheckDlgButton(hDlg, kMatchCase, (fr->Flags & FR_MATCHCASE) ? 1 : 0);
        CheckDlgButton(hDlg, kWholeWord, (fr->Flags & FR_WHOLEWORD) ? 1 : 0);
        CheckDlgButton(hDlg, (fr->Flags & FR_DOWN) ? kDown : kUp, 1);
        // The hook gets WM_INITDIALOG after the controls are filled in, so it can change them, and
        // its answer replaces the default TRUE.
        if (fr->Flags & FR_ENABLEHOOK && fr->lpfnHook)
            return call_hook(fr, hDlg, msg, wParam, lParam);
        return TRUE;
    }
    // Messages that arrive before WM_INITDIALOG or after WM_DESTROY have no record and get the
    // default treatment.
    auto it = records().find(hDlg);
    if (it == records().end())
        return FALSE;
    FINDREPLACE* fr = it->second;
    if (msg == WM_DESTROY) {
        // The hook sees WM_DESTROY while the record is still registered. Its answer is ignored, so
        // it can't keep the entry from being erased.
        call_hook(fr, hDlg, msg, wParam, lParam);
        records().erase(hDlg);
        return FALSE;
    }
    // A TRUE from the hook ends the handling here, even for Find Next and Cancel: the owner is
    // then not notified.
    if (call_hook(fr, hDlg, msg, wParam, lParam))
        return TRUE;
    if (msg != WM_COMMAND)
        return FALSE;
    int id = int(wParam);
    // In this 16-bit packing wParam is the control id alone, and the notification code is in the
    // high word of lParam.
    if (id == kFindWhat && HIWORD(lParam) == EN_CHANGE) {
        EnableWindow(GetDlgItem(hDlg, IDOK), GetWindowTextLength(GetDlgItem(hDlg, kFindWhat)) > 0);
        return TRUE;
    }
    if (id == IDOK) {
        // The button is disabled while the field is empty, but an IDOK command can also be sent
        // without it, so the length is checked again.
        if (GetWindowTextLength(GetDlgItem(hDlg, kFindWhat)) == 0)
            return TRUE;
        notify_owner(hDlg, fr, FR_FINDNEXT);
        return TRUE;
    }
    if (id == IDCANCEL) {
        // The owner is told while the window still exists. It may destroy the dialog in its
        // handler, hence the IsWindow test before DestroyWindow.
        notify_owner(hDlg, fr, FR_DIALOGTERM);
        if (IsWindow(hDlg))
            DestroyWindow(hDlg);
        return TRUE;
    }
    return FALSE;
}

} // namespace

HWND FindText(FINDREPLACE* lpfr)
{
    g_last_error = 0;
    // The size is checked before any other field is read, and a null record is reported as a size
    // error too.
    if (!lpfr || (lpfr->lStructSize != 36 && lpfr->lStructSize != sizeof(FINDREPLACE))) {
        g_last_error = CDERR_STRUCTSIZE;
        return 0;
    }
    if (!IsWindow(lpfr->hwndOwner) || !lpfr->lpstrFindWhat) {
        g_last_error = CDERR_INITIALIZATION;
        return 0;
    }
    // FindDlgProc computes wFindWhatLen - 1 for the text limit and the initial text, so a length
    // of zero must not reach it.
    if (lpfr->wFindWhatLen < 1) {
        g_last_error = FRERR_BUFFERLENGTHZERO;
        return 0;
    }
    // The record travels as the creation parameter and reaches FindDlgProc as the lParam of
    // WM_INITDIALOG. The call returns while the dialog is still open.
    HWND h = win16::user::create_dialog_indirect(lpfr->hInstance, find_template(lpfr->Flags), lpfr->hwndOwner,
                                                 FindDlgProc, reinterpret_cast<LPARAM>(lpfr));
    if (!h)
        g_last_error = CDERR_INITIALIZATION;
    return h;
}

DWORD CommDlgExtendedError(void) { return g_last_error; }
