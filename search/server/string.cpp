// string: comparing and searching texts without regard to the case of the letters A to Z. Every
// other byte, those of 0x80 and above included, matches only itself; a zero byte ends a text.
#include "ferretsv.h"

#include <cstdint>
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

#ifdef __SSE2__
#include <emmintrin.h>

// The first byte at or after lpsz that is a, b or the zero byte. Reads whole aligned 16-byte
// blocks, which never cross a page, so it may look at bytes behind the zero byte of a buffer
// (never acting on them); the address sanitizer is told so.
__attribute__((no_sanitize("address"))) static LPCSTR ScanFor(LPCSTR lpsz, char a, char b)
{
    uintptr_t uMisalign = (uintptr_t)lpsz & 15;
    const __m128i* lpBlock = (const __m128i*)(lpsz - uMisalign);
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vz = _mm_setzero_si128();
    __m128i x = _mm_load_si128(lpBlock);
    unsigned uMask = (unsigned)_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vz)));
    uMask &= 0xFFFFu << uMisalign;
    while (!uMask) {
        x = _mm_load_si128(++lpBlock);
        uMask = (unsigned)_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vz)));
    }
    return (LPCSTR)lpBlock + __builtin_ctz(uMask);
}
#else
static LPCSTR ScanFor(LPCSTR lpsz, char a, char b)
{
    while (*lpsz && *lpsz != a && *lpsz != b)
        ++lpsz;
    return lpsz;
}
#endif

// How common a small letter is in text and code: the search scans for the rarest character of
// the text it looks for and compares the whole text only there.
static int LetterRank(unsigned char c)
{
    static const char szRareFirst[] = "zqjxkvwybgpfhmulcdornsiate";
    for (int i = 0; szRareFirst[i]; ++i)
        if (szRareFirst[i] == c)
            return i;
    return 26;
}

// Blanks, digits and the punctuation of code are too common to guard a search; other bytes that
// are no letters are rare and match only themselves.
static BOOL IsCommonNonLetter(unsigned char c)
{
    return c <= ' ' || (c >= '0' && c <= '9') || std::strchr("_()*,;.=-/", c) != NULL;
}

// The first place in lpszLeft where lpszRight occurs, or NULL. An empty lpszRight occurs at the
// first position of a non-empty text.
LPSTR FAR PASCAL lstristr(LPCSTR lpszLeft, LPCSTR lpszRight)
{
    WORD wCount = (WORD)lstrlen(lpszRight);
    if (!wCount)
        return *lpszLeft ? (LPSTR)lpszLeft : NULL;

    // The guard: a character that is no letter (it matches only itself) or else the rarest letter.
    WORD wGuard = 0;
    int nBestRank = 100;
    for (WORD w = 0; w < wCount; ++w) {
        unsigned char c = FoldChar((unsigned char)lpszRight[w]);
        int nRank = (c >= 'a' && c <= 'z') ? LetterRank(c) : IsCommonNonLetter(c) ? 30 : -1;
        if (nRank < nBestRank) {
            nBestRank = nRank;
            wGuard = w;
        }
        if (nRank < 0)
            break; // rare and single: the best guard there is
    }
    unsigned char cGuard = FoldChar((unsigned char)lpszRight[wGuard]);
    char cOther = (cGuard >= 'a' && cGuard <= 'z') ? (char)(cGuard - 0x20) : (char)cGuard;

    // The text must reach the guard's place at all.
    for (WORD w = 0; w < wGuard; ++w)
        if (!lpszLeft[w])
            return NULL;
    for (LPCSTR lpsz = lpszLeft + wGuard;; ++lpsz) {
        lpsz = ScanFor(lpsz, (char)cGuard, cOther);
        if (!*lpsz)
            return NULL;
        LPCSTR lpszStart = lpsz - wGuard;
        if (lstrnicmp(lpszStart, lpszRight, wCount) == 0)
            return (LPSTR)lpszStart;
    }
}
