// The lstr* functions. lstrcmp compares in byte order; lstrcmpi folds case as in the Windows ANSI
// code page: A-Z and the accented capitals C0-DE (but D7, the multiplication sign). A null
// pointer reads as an empty string.
#include <windows.h>

static unsigned char AnsiLower(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return (unsigned char)(c + 0x20);
    return c;
}

extern "C" LPSTR lstrcpy(LPSTR lpszDest, LPCSTR lpszSrc)
{
    if (!lpszDest)
        return NULL;
    LPSTR p = lpszDest;
    if (lpszSrc)
        while ((*p++ = *lpszSrc++) != '\0') {
        }
    else
        *p = '\0';
    return lpszDest;
}

extern "C" LPSTR lstrcpyn(LPSTR lpszDest, LPCSTR lpszSrc, int cchMax)
{
    if (!lpszDest || cchMax <= 0)
        return lpszDest;
    int i = 0;
    for (; lpszSrc && i < cchMax - 1 && lpszSrc[i]; ++i)
        lpszDest[i] = lpszSrc[i];
    lpszDest[i] = '\0';
    return lpszDest;
}

extern "C" LPSTR lstrcat(LPSTR lpszDest, LPCSTR lpszSrc)
{
    if (!lpszDest)
        return NULL;
    lstrcpy(lpszDest + lstrlen(lpszDest), lpszSrc ? lpszSrc : "");
    return lpszDest;
}

extern "C" int lstrlen(LPCSTR lpsz)
{
    int n = 0;
    while (lpsz && lpsz[n])
        ++n;
    return n;
}

extern "C" int lstrcmp(LPCSTR lpsz1, LPCSTR lpsz2)
{
    const unsigned char* a = (const unsigned char*)(lpsz1 ? lpsz1 : "");
    const unsigned char* b = (const unsigned char*)(lpsz2 ? lpsz2 : "");
    while (*a && *a == *b)
        ++a, ++b;
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

extern "C" int lstrcmpi(LPCSTR lpsz1, LPCSTR lpsz2)
{
    const unsigned char* a = (const unsigned char*)(lpsz1 ? lpsz1 : "");
    const unsigned char* b = (const unsigned char*)(lpsz2 ? lpsz2 : "");
    while (*a && AnsiLower(*a) == AnsiLower(*b))
        ++a, ++b;
    unsigned char x = AnsiLower(*a), y = AnsiLower(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}
