// string: comparing and searching texts without regard to the case of the letters A to Z. Every
// other byte, those of 0x80 and above included, matches only itself; a zero byte ends a text.
#include "ferretsv.h"

#include <cstring>

static inline unsigned char FoldChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 0x20) : c;
}

short FAR PASCAL lstrnicmp(LPCSTR lpsz1, LPCSTR lpsz2, WORD wCount)
{
    while (*lpsz1 && *lpsz2 && wCount) {
        if (FoldChar((unsigned char)*lpsz1) != FoldChar((unsigned char)*lpsz2))
            break;
        ++lpsz1;
        ++lpsz2;
        --wCount;
    }
    if (!wCount)
        return 0;
    return (short)((signed char)FoldChar((unsigned char)*lpsz1) - (signed char)FoldChar((unsigned char)*lpsz2));
}

// The first place in lpszLeft where lpszRight occurs, or NULL. An empty lpszRight occurs at the
// first position of a non-empty text.
//
// The first character of lpszRight is looked for with strchr, in both cases for a letter (two
// cursors, each moved on only when it has been passed), so long texts run at the speed of the
// library's scan; only there is the rest compared.
LPSTR FAR PASCAL lstristr(LPCSTR lpszLeft, LPCSTR lpszRight)
{
    WORD wCount = (WORD)lstrlen(lpszRight);
    if (!wCount)
        return *lpszLeft ? (LPSTR)lpszLeft : NULL;

    unsigned char cFirst = FoldChar((unsigned char)lpszRight[0]);
    char cOther = (cFirst >= 'a' && cFirst <= 'z') ? (char)(cFirst - 0x20) : 0;
    LPCSTR lpszRest = lpszRight + 1;
    WORD wRest = (WORD)(wCount - 1);

    LPCSTR lpszNext1 = std::strchr(lpszLeft, (char)cFirst);
    LPCSTR lpszNext2 = cOther ? std::strchr(lpszLeft, cOther) : NULL;
    for (;;) {
        LPCSTR lpsz;
        if (lpszNext1 && (!lpszNext2 || lpszNext1 < lpszNext2))
            lpsz = lpszNext1;
        else if (lpszNext2)
            lpsz = lpszNext2;
        else
            return NULL;
        if (lstrnicmp(lpsz + 1, lpszRest, wRest) == 0)
            return (LPSTR)lpsz;
        if (lpsz == lpszNext1)
            lpszNext1 = std::strchr(lpsz + 1, (char)cFirst);
        else
            lpszNext2 = std::strchr(lpsz + 1, cOther);
    }
}
