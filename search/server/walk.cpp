// walk: the files a pass searches, in a stable order. Without subfolders, the files of one
// directory that match the pattern, as the directory search gives them. With subfolders, the
// tree below that directory too: each directory's matching files in walk order, then each of
// its subdirectories in walk order, the same way (depth first). Hidden directories are passed
// over as the directory search passes over hidden files, and a directory that is a link of the
// host is never entered: the tree holds its files under their own names already, or they lie
// outside it, where a search of this directory must not go. A directory whose files' full names
// would not fit a DOS path is left out, as whole it could not be searched.
#include "ferretsv.h"

static const char szAllEntries[] = "*.*";

static void CopyText(LPSTR lpszDest, LPCSTR lpszSrc, int cbDest)
{
    int i = 0;
    for (; i < cbDest - 1 && lpszSrc[i]; ++i)
        lpszDest[i] = lpszSrc[i];
    lpszDest[i] = '\0';
}

static BOOL IsDots(LPCSTR lpszName)
{
    return lpszName[0] == '.' && (lpszName[1] == '\0' || (lpszName[1] == '.' && lpszName[2] == '\0'));
}

// The subdirectories of the current directory, in walk order, kept as the walk's next level.
// FALSE when there is no room for another level; a directory left unlisted is left unsearched.
static BOOL ListSubdirectories(WALK FAR* lpWalk)
{
    struct _find_t Find;
    char szPattern[FILENAMESIZE];
    WALKLEVEL FAR* lpLevel;
    int nDir = lstrlen(lpWalk->szDir);

    if (lpWalk->wDepth >= MAXWALKDEPTH)
        return FALSE;
    lpLevel = &lpWalk->Levels[lpWalk->wDepth];
    lpLevel->wPrefix = (WORD)nDir;
    lpLevel->wFirst = lpWalk->wNames;
    lpLevel->wNext = lpWalk->wNames;
    ++lpWalk->wDepth;

    if (nDir + (int)sizeof(szAllEntries) > (int)sizeof(szPattern))
        return TRUE;
    lstrcpy(szPattern, lpWalk->szDir);
    lstrcat(szPattern, szAllEntries);
    if (_dos_findfirst(szPattern, _A_SUBDIR, &Find) != 0)
        return TRUE;
    do {
        if (!(Find.attrib & _A_SUBDIR) || IsDots(Find.name))
            continue;
        // A file of this subdirectory needs the directory, its separator and a DOS name.
        if (nDir + lstrlen(Find.name) + 1 + MAXDOSNAME > MAXSEARCHPATH)
            continue;
        lstrcpy(szPattern + nDir, Find.name);
        if (_dos_islink(szPattern))
            continue;
        if ((DWORD)(lpWalk->wNames + 1) * WALKNAMESIZE > (lpWalk->hNames ? MEMSIZE(lpWalk->hNames) : 0)) {
            HGLOBAL hNew = lpWalk->wNames >= 0xFFFF - 32
                               ? 0
                               : ADJUSTMEM(lpWalk->hNames, (DWORD)(lpWalk->wNames + 32) * WALKNAMESIZE);
            if (!hNew) {
                _dos_findclose(&Find);
                ErrorMsg(IDS_NOALLOC);
                return TRUE; // the subdirectories listed so far are still walked
            }
            lpWalk->hNames = hNew;
        }
        LPSTR lpNames = LOCKMEM(lpWalk->hNames);
        if (!lpNames) {
            _dos_findclose(&Find);
            ErrorMsg(IDS_NOLOCK);
            return TRUE;
        }
        CopyText(lpNames + (DWORD)lpWalk->wNames * WALKNAMESIZE, Find.name, WALKNAMESIZE);
        UNLOCKMEM(lpWalk->hNames);
        ++lpWalk->wNames;
    } while (_dos_findnext(&Find) == 0);
    return TRUE;
}

// Into the next subdirectory still to be walked, climbing out of the levels that are done.
// FALSE when the whole tree has been walked.
static BOOL EnterNextDirectory(WALK FAR* lpWalk)
{
    while (lpWalk->wDepth > 0) {
        WALKLEVEL FAR* lpLevel = &lpWalk->Levels[lpWalk->wDepth - 1];
        if (lpLevel->wNext < lpWalk->wNames) {
            LPSTR lpNames = LOCKMEM(lpWalk->hNames);
            if (!lpNames)
                return FALSE;
            lpWalk->szDir[lpLevel->wPrefix] = '\0';
            lstrcat(lpWalk->szDir, lpNames + (DWORD)lpLevel->wNext * WALKNAMESIZE);
            UNLOCKMEM(lpWalk->hNames);
            int nDir = lstrlen(lpWalk->szDir);
            lpWalk->szDir[nDir] = lpWalk->cSeparator;
            lpWalk->szDir[nDir + 1] = '\0';
            ++lpLevel->wNext;
            lpWalk->bInFiles = TRUE;
            lpWalk->bFindOpen = FALSE;
            return TRUE;
        }
        // This level is done: its names go, and the walk climbs back to its parent.
        lpWalk->wNames = lpLevel->wFirst;
        lpWalk->szDir[lpLevel->wPrefix] = '\0';
        --lpWalk->wDepth;
    }
    return FALSE;
}

void FAR PASCAL WalkBegin(WALK FAR* lpWalk, LPCSTR lpszPrefix, LPCSTR lpszPattern, BOOL bSubfolders)
{
    BOOL bSlash = FALSE;
    BOOL bBackslash = FALSE;

    WalkEnd(lpWalk);
    CopyText(lpWalk->szDir, lpszPrefix, FILENAMESIZE);
    CopyText(lpWalk->szPattern, lpszPattern, sizeof(lpWalk->szPattern));
    for (LPCSTR lpsz = lpszPrefix; *lpsz; ++lpsz) {
        if (*lpsz == '/')
            bSlash = TRUE;
        if (*lpsz == '\\')
            bBackslash = TRUE;
    }
    // A subdirectory's name is followed by the separator the configured path uses.
    lpWalk->cSeparator = (bSlash && !bBackslash) ? '/' : '\\';
    lpWalk->bSubfolders = bSubfolders;
    lpWalk->bInFiles = TRUE;
    lpWalk->bFindOpen = FALSE;
    lpWalk->bDone = !lpszPattern[0];
}

BOOL FAR PASCAL WalkNext(WALK FAR* lpWalk, LPSTR lpszFileName, LONG FAR* lplSize)
{
    char szPattern[FILENAMESIZE + 16];

    while (!lpWalk->bDone) {
        if (lpWalk->bInFiles) {
            unsigned uResult;
            if (!lpWalk->bFindOpen) {
                if (lstrlen(lpWalk->szDir) + lstrlen(lpWalk->szPattern) >= (int)sizeof(szPattern)) {
                    uResult = 18;
                } else {
                    lstrcpy(szPattern, lpWalk->szDir);
                    lstrcat(szPattern, lpWalk->szPattern);
                    uResult = _dos_findfirst(szPattern, _A_NORMAL, &lpWalk->Find);
                }
                lpWalk->bFindOpen = uResult == 0;
            } else {
                uResult = _dos_findnext(&lpWalk->Find);
            }
            if (uResult == 0 && lpWalk->Find.name[0]) {
                CopyText(lpszFileName, lpWalk->szDir, FILENAMESIZE);
                int nDir = lstrlen(lpszFileName);
                CopyText(lpszFileName + nDir, lpWalk->Find.name, FILENAMESIZE - nDir);
                if (lplSize)
                    *lplSize = lpWalk->Find.size;
                return TRUE;
            }
            // The directory's files are done: its subdirectories come next.
            lpWalk->bFindOpen = FALSE;
            lpWalk->bInFiles = FALSE;
            if (!lpWalk->bSubfolders) {
                lpWalk->bDone = TRUE;
                break;
            }
            ListSubdirectories(lpWalk);
        }
        if (!EnterNextDirectory(lpWalk))
            lpWalk->bDone = TRUE;
    }
    return FALSE;
}

void FAR PASCAL WalkEnd(WALK FAR* lpWalk)
{
    if (lpWalk->bFindOpen)
        _dos_findclose(&lpWalk->Find);
    lpWalk->bFindOpen = FALSE;
    if (lpWalk->hNames)
        FREEMEM(lpWalk->hNames);
    lpWalk->hNames = 0;
    lpWalk->wNames = 0;
    lpWalk->wDepth = 0;
    lpWalk->bDone = TRUE;
}
