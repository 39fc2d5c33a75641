// The message catalogue: texts of the string table by id, with the fallback for ids that have
// none.
#include "ferret/common.h"

LPSTR FAR PASCAL GetErrorMsgText(WORD wErrorMsgIndex)
{
    if (LoadString(hInst, wErrorMsgIndex, szString, cbString) <= 0)
        LoadString(hInst, IDS_UNKNOWNERROR, szString, cbString);
    return szString;
}
