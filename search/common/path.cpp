// path: validation of a DOS search path. The wildcards may stand only in the last name of the
// path; the directory in front of them (or the whole path, without wildcards) must exist.
#include "ferret/common.h"

#define MAXPATHLEN 127

static char szWorkPath[MAXPATHLEN + 1]; // the directory part being checked

static BOOL IsMetaCharacter(char c)
{
    return c == '*' || c == '?';
}

static LPSTR FindFirstMetaCharacter(LPSTR lpsz)
{
    for (; *lpsz; ++lpsz)
        if (IsMetaCharacter(*lpsz))
            return lpsz;
    return NULL;
}

// The last occurrence of c in lpsz, or NULL.
static LPSTR FindLast(LPSTR lpsz, char c)
{
    LPSTR lpszFound = NULL;
    for (; *lpsz; ++lpsz)
        if (*lpsz == c)
            lpszFound = lpsz;
    return lpszFound;
}

static LPSTR FindFirst(LPSTR lpsz, char c)
{
    for (; *lpsz; ++lpsz)
        if (*lpsz == c)
            return lpsz;
    return NULL;
}

WORD FAR PASCAL ISVALIDPATH(LPSTR lpszPath, LPSTR FAR* lplpszFirstMeta, LPSTR FAR* lplpszPathSeparator,
                            struct stat FAR* lpStatInfo)
{
    LPSTR lpszMeta = FindFirstMetaCharacter(lpszPath);
    LPSTR lpszSep;
    struct stat StatInfo;
    int nLength;
    int nResult;

    if (lplpszFirstMeta)
        *lplpszFirstMeta = lpszMeta;

    lpszSep = FindLast(lpszPath, '/');
    if (!lpszSep)
        lpszSep = FindLast(lpszPath, '\\');
    if (!lpszSep)
        lpszSep = FindFirst(lpszPath, ':');
    if (lplpszPathSeparator)
        *lplpszPathSeparator = lpszSep;

    if (lpszMeta && lpszSep && lpszMeta < lpszSep)
        return 0;

    // The working copy: the directory in front of the wildcards, or the whole path.
    if (lpszMeta)
        nLength = (lpszSep && *lpszSep != ':') ? (int)(lpszSep - lpszPath) : 0;
    else
        nLength = lstrlen(lpszPath);
    if (nLength > MAXPATHLEN)
        return 0;
    for (int i = 0; i < nLength; ++i)
        szWorkPath[i] = lpszPath[i];
    szWorkPath[nLength] = '\0';
    if (lpszMeta && nLength == 2 && szWorkPath[1] == ':')
        szWorkPath[0] = '\0'; // a bare drive in front of the wildcards: nothing to check

    for (unsigned i = 0; i < sizeof(StatInfo); ++i)
        ((char*)&StatInfo)[i] = 0;
    nResult = stat(szWorkPath, &StatInfo);
    if (lpStatInfo)
        *lpStatInfo = StatInfo;

    if (szWorkPath[0] && nResult != 0)
        return 0;
    return 1;
}
