// ErrorMsg: a message of the catalogue in a modal warning box. Callable from anywhere, also from
// inside a DDE callback (the box's loop keeps the pump running).
#include "ferret/common.h"

void FAR PASCAL ErrorMsg(WORD wErrorMsgIndex)
{
    GetErrorMsgText(wErrorMsgIndex);
    MessageBox(GetFocus(), szString, szAppName, MB_OK | MB_ICONEXCLAMATION);
}

// The message, and below it on a line of its own what the caller knows of why; the reason is
// left out when the two would not fit the text buffer together.
void FAR PASCAL ErrorMsgWithReason(WORD wErrorMsgIndex, LPCSTR lpszReason)
{
    int nLength;

    GetErrorMsgText(wErrorMsgIndex);
    nLength = lstrlen(szString);
    if (lpszReason && lpszReason[0] && nLength + 1 + lstrlen(lpszReason) < cbString) {
        szString[nLength] = '\n';
        lstrcpy(szString + nLength + 1, lpszReason);
    }
    MessageBox(GetFocus(), szString, szAppName, MB_OK | MB_ICONEXCLAMATION);
}
