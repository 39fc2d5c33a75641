// A dialog's controls by their id: found, and their text, numbers and check marks set and read.
#include "Window.h"

#include "win16/user/Dialogs.h"

#include <cstdio>

using namespace win16::user;

// Only direct children are searched, in list order, so with duplicate ids the first child wins. A
// child handle whose window no longer exists is skipped.
HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    auto& s = State::get();
    Window* w = s.window(hDlg);
    if (!w)
        return 0;
    for (HWND h : w->children)
        if (Window* c = s.window(h); c && c->id == nIDDlgItem)
            return h;
    return 0;
}

int GetDlgCtrlID(HWND hWnd)
{
    Window* w = State::get().window(hWnd);
    return w && w->is_child() ? w->id : 0;
}

void SetDlgItemText(HWND hDlg, int nIDDlgItem, LPCSTR lpsz)
{
    if (HWND h = GetDlgItem(hDlg, nIDDlgItem))
        SetWindowText(h, lpsz);
}

int GetDlgItemText(HWND hDlg, int nIDDlgItem, LPSTR lpsz, int cbMax)
{
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    if (!h) {
        // The caller's buffer is made an empty string, so a missing control does not leave it
        // unset.
        if (lpsz && cbMax > 0)
            lpsz[0] = '\0';
        return 0;
    }
    return GetWindowText(h, lpsz, cbMax);
}

void SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL fSigned)
{
    char buf[16];
    // Signed output reads the value as 16 bits: 0xFFFF gives "-1" here and "65535" in the other
    // branch.
    if (fSigned)
        std::snprintf(buf, sizeof buf, "%d", int(short(uValue)));
    else
        std::snprintf(buf, sizeof buf, "%u", unsigned(uValue));
    SetDlgItemText(hDlg, nIDDlgItem, buf);
}

UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpfTranslated, BOOL fSigned)
{
    // Cleared first so that every early return reports failure; a returned 0 alone could also be a
    // real zero.
    if (lpfTranslated)
        *lpfTranslated = FALSE;
    char buf[64];
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    if (!h)
        return 0;
    GetWindowText(h, buf, sizeof buf);
    // Blanks round the number are allowed; anything else that is not a digit fails it.
    const char* p = buf;
    while (*p == ' ')
        ++p;
    bool negative = false;
    if (fSigned && *p == '-') {
        negative = true;
        ++p;
    }
    if (*p < '0' || *p > '9')
        return 0;
    long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        // Checking after each digit keeps the value at 655359 or less, so long input cannot
        // overflow it.
        if (value > 0xFFFF)
            return 0; // does not fit 16 bits
        ++p;
    }
    while (*p == ' ')
        ++p;
    if (*p)
        return 0;
    if (negative)
        value = -value;
    // The range is checked after the sign is applied: with fSigned "-32768" passes and "32768"
    // fails, while "40000" passes only as unsigned.
    if (fSigned && (value > 32767 || value < -32768))
        return 0;
    if (lpfTranslated)
        *lpfTranslated = TRUE;
    return UINT(value);
}

LRESULT SendDlgItemMessage(HWND hDlg, int nIDDlgItem, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    return h ? SendMessage(h, uMsg, wParam, lParam) : 0;
}

void CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck)
{
    SendDlgItemMessage(hDlg, nIDButton, BM_SETCHECK, uCheck, 0);
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton)
{
    return UINT(SendDlgItemMessage(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

// Ids in the range without a control are passed over. An nIDCheck outside the range leaves every
// button in it unchecked.
void CheckRadioButton(HWND hDlg, int nIDFirst, int nIDLast, int nIDCheck)
{
    for (int id = nIDFirst; id <= nIDLast; ++id)
        CheckDlgButton(hDlg, id, id == nIDCheck ? BST_CHECKED : BST_UNCHECKED);
}
