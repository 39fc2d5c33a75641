/* lstrrchr: the last occurrence of a character in a text. */
#include "ferretui.h"

LPSTR lstrrchr(LPSTR lpszString, int nChar)
{
    int nLength;
    LPSTR lpsz;

    nLength = lstrlen(lpszString);
    if (nLength == 0)
        return NULL;

    for (lpsz = lpszString + nLength - 1;; lpsz--) {
        if (*lpsz == (char)nChar)
            return lpsz;
        if (lpsz == lpszString)
            break;
    }
    return NULL;
}
