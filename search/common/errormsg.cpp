// ErrorMsg: a message of the catalogue in a modal warning box. Callable from anywhere, also from
// inside a DDE callback (the box's loop keeps the pump running).
#include "ferret/common.h"

void FAR PASCAL ErrorMsg(WORD wErrorMsgIndex)
{
    GetErrorMsgText(wErrorMsgIndex);
    MessageBox(GetFocus(), szString, szAppName, MB_OK | MB_ICONEXCLAMATION);
}
