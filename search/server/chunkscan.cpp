// chunkscan: every registered text counted in one pass over a chunk, by the rules of lstristr:
// the chunk's text ends at its first zero byte, the letters A to Z match their small letters and
// every other byte only itself, and occurrences may overlap (aa occurs three times in aaaa).
//
// Each text gets two guard bytes, the rarest of its own bytes in what the server has been
// reading lately (a sparse sample of every chunk keeps the counts). The pass compares the guards
// of every text at once against 32 (or 16) positions of the chunk and checks the whole text only
// where both agree. The widest vector unit of the machine is taken at run time; a plain loop
// does the rest, and all of it where there are no vector units.
//
// Any thread may count: each keeps its own counts of bytes seen, so the guards a thread picks
// follow what that thread read (they speed the pass; the counts found never depend on them).
#include "ferretsv.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CHUNKSCAN_X86 1
#endif

typedef struct ScanTextTag {
    unsigned char szFolded[SEARCHSTRINGSIZE]; /* the text with A to Z folded */
    int nLength;
    int nGuard1, nGuard2;                     /* offsets of the guard bytes in the text */
    unsigned char cGuard1, cGuard2;           /* the guards, folded */
    unsigned char cCase1, cCase2;             /* 0x20 for a letter guard (either case), else 0 */
} SCANTEXT;

/* Folding of A to Z; and, for each thread, how often each folded byte was seen lately. */
static constexpr std::array<unsigned char, 256> FoldTable = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (unsigned char)((c >= 'A' && c <= 'Z') ? c + 0x20 : c);
    return table;
}();
static thread_local DWORD dwByteSeen[256];
static thread_local DWORD dwSamples;
static thread_local BOOL bTablesReady;

static const int nSampleStep = 61;             /* one byte in 61 of every chunk feeds the counts */
static const DWORD dwSampleLimit = 1UL << 20;  /* beyond this the counts are halved */

static void InitTables(void)
{
    // Until the first chunks are sampled: blanks, small letters and digits are common, the
    // rest less so. The first samples outweigh this quickly.
    for (int c = 0; c < 256; ++c)
        dwByteSeen[c] = (c == ' ' || c == '\n' || c == '\t' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? 2 : 1;
    dwSamples = 0;
    bTablesReady = TRUE;
}

static void SampleChunk(const unsigned char FAR* lpChunk, size_t cbText)
{
    for (size_t i = 0; i < cbText; i += nSampleStep)
        ++dwByteSeen[FoldTable[lpChunk[i]]];
    dwSamples += (DWORD)(cbText / nSampleStep);
    if (dwSamples > dwSampleLimit) {
        for (int c = 0; c < 256; ++c)
            dwByteSeen[c] = dwByteSeen[c] / 2 + 1;
        dwSamples /= 2;
    }
}

// The text's two rarest positions by the counts (the second a different position where the
// text has two; a lower offset wins a tie, so the first guard sits early in the text).
static void PrepareText(SCANTEXT FAR* lpText, LPCSTR lpszText)
{
    int nLength = 0;
    while (nLength < MAXSEARCHSTRING && lpszText[nLength]) {
        lpText->szFolded[nLength] = FoldTable[(unsigned char)lpszText[nLength]];
        ++nLength;
    }
    lpText->szFolded[nLength] = 0;
    lpText->nLength = nLength;

    int nBest = 0, nSecond = -1;
    for (int i = 1; i < nLength; ++i)
        if (dwByteSeen[lpText->szFolded[i]] < dwByteSeen[lpText->szFolded[nBest]])
            nBest = i;
    for (int i = 0; i < nLength; ++i) {
        if (i == nBest)
            continue;
        // A byte other than the first guard's filters better than the same byte again.
        BOOL bOther = lpText->szFolded[i] != lpText->szFolded[nBest];
        if (nSecond < 0)
            nSecond = i;
        else {
            BOOL bSecondOther = lpText->szFolded[nSecond] != lpText->szFolded[nBest];
            if ((bOther && !bSecondOther)
                || (bOther == bSecondOther && dwByteSeen[lpText->szFolded[i]] < dwByteSeen[lpText->szFolded[nSecond]]))
                nSecond = i;
        }
    }
    if (nSecond < 0)
        nSecond = nBest;
    lpText->nGuard1 = nBest;
    lpText->nGuard2 = nSecond;
    lpText->cGuard1 = lpText->szFolded[nBest];
    lpText->cGuard2 = lpText->szFolded[nSecond];
    lpText->cCase1 = (unsigned char)((lpText->cGuard1 >= 'a' && lpText->cGuard1 <= 'z') ? 0x20 : 0);
    lpText->cCase2 = (unsigned char)((lpText->cGuard2 >= 'a' && lpText->cGuard2 <= 'z') ? 0x20 : 0);
}

static inline BOOL MatchesAt(const unsigned char FAR* lpStart, const SCANTEXT FAR* lpText)
{
    for (int i = 0; i < lpText->nLength; ++i)
        if (FoldTable[lpStart[i]] != lpText->szFolded[i])
            return FALSE;
    return TRUE;
}

// Every start from nFrom on, text by text: for the tail of a chunk and where there are no
// vector units.
static void CountPlain(const unsigned char FAR* lpChunk, size_t cbText, size_t nFrom, const SCANTEXT FAR* lpTexts,
                       int nTexts, DWORD FAR* lpdwCounts)
{
    for (int k = 0; k < nTexts; ++k) {
        const SCANTEXT FAR* lpText = &lpTexts[k];
        if ((size_t)lpText->nLength > cbText)
            continue;
        for (size_t n = nFrom; n + lpText->nLength <= cbText; ++n)
            if (FoldTable[lpChunk[n + lpText->nGuard1]] == lpText->cGuard1 && MatchesAt(lpChunk + n, lpText))
                ++lpdwCounts[k];
    }
}

#ifdef CHUNKSCAN_X86
// A 16-byte lane, with the case of a letter guard dropped by setting its 0x20 bit: for a small
// letter c, (x | 0x20) == c holds exactly for c and its capital.
static size_t CountSse2(const unsigned char FAR* lpChunk, size_t cbText, int nMaxLength, const SCANTEXT FAR* lpTexts,
                        int nTexts, DWORD FAR* lpdwCounts, BOOL FAR* lpbZero)
{
    const __m128i vZero = _mm_setzero_si128();
    const size_t cbLane = 16;
    __m128i vGuard1[MAXSEARCHSTRINGS], vGuard2[MAXSEARCHSTRINGS], vCase1[MAXSEARCHSTRINGS], vCase2[MAXSEARCHSTRINGS];
    for (int k = 0; k < nTexts; ++k) {
        vGuard1[k] = _mm_set1_epi8((char)lpTexts[k].cGuard1);
        vGuard2[k] = _mm_set1_epi8((char)lpTexts[k].cGuard2);
        vCase1[k] = _mm_set1_epi8((char)lpTexts[k].cCase1);
        vCase2[k] = _mm_set1_epi8((char)lpTexts[k].cCase2);
    }
    size_t n = 0;
    // Every load and every candidate start of every text stays inside the text.
    for (; n + cbLane + (size_t)nMaxLength - 1 <= cbText; n += cbLane) {
        for (int k = 0; k < nTexts; ++k) {
            const SCANTEXT FAR* lpText = &lpTexts[k];
            __m128i v1 = _mm_loadu_si128((const __m128i*)(lpChunk + n + lpText->nGuard1));
            __m128i v2 = _mm_loadu_si128((const __m128i*)(lpChunk + n + lpText->nGuard2));
            __m128i vHit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v1, vCase1[k]), vGuard1[k]),
                                         _mm_cmpeq_epi8(_mm_or_si128(v2, vCase2[k]), vGuard2[k]));
            if (k == 0)
                vHit = _mm_or_si128(vHit, _mm_cmpeq_epi8(v1, vZero)); // the first text's loads look for the zero too
            unsigned uMask = (unsigned)_mm_movemask_epi8(vHit);
            while (uMask) {
                if (k == 0 && lpChunk[n + __builtin_ctz(uMask) + lpText->nGuard1] == 0) {
                    *lpbZero = TRUE;
                    return n;
                }
                if (MatchesAt(lpChunk + n + __builtin_ctz(uMask), lpText))
                    ++lpdwCounts[k];
                uMask &= uMask - 1;
            }
        }
    }
    return n;
}

__attribute__((target("avx2"))) static size_t CountAvx2(const unsigned char FAR* lpChunk, size_t cbText,
                                                        int nMaxLength, const SCANTEXT FAR* lpTexts, int nTexts,
                                                        DWORD FAR* lpdwCounts, BOOL FAR* lpbZero)
{
    const __m256i vZero = _mm256_setzero_si256();
    const size_t cbLane = 32;
    __m256i vGuard1[MAXSEARCHSTRINGS], vGuard2[MAXSEARCHSTRINGS], vCase1[MAXSEARCHSTRINGS], vCase2[MAXSEARCHSTRINGS];
    for (int k = 0; k < nTexts; ++k) {
        vGuard1[k] = _mm256_set1_epi8((char)lpTexts[k].cGuard1);
        vGuard2[k] = _mm256_set1_epi8((char)lpTexts[k].cGuard2);
        vCase1[k] = _mm256_set1_epi8((char)lpTexts[k].cCase1);
        vCase2[k] = _mm256_set1_epi8((char)lpTexts[k].cCase2);
    }
    size_t n = 0;
    for (; n + cbLane + (size_t)nMaxLength - 1 <= cbText; n += cbLane) {
        for (int k = 0; k < nTexts; ++k) {
            const SCANTEXT FAR* lpText = &lpTexts[k];
            __m256i v1 = _mm256_loadu_si256((const __m256i*)(lpChunk + n + lpText->nGuard1));
            __m256i v2 = _mm256_loadu_si256((const __m256i*)(lpChunk + n + lpText->nGuard2));
            __m256i vHit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v1, vCase1[k]), vGuard1[k]),
                                            _mm256_cmpeq_epi8(_mm256_or_si256(v2, vCase2[k]), vGuard2[k]));
            if (k == 0)
                vHit = _mm256_or_si256(vHit, _mm256_cmpeq_epi8(v1, vZero));
            unsigned uMask = (unsigned)_mm256_movemask_epi8(vHit);
            while (uMask) {
                if (k == 0 && lpChunk[n + __builtin_ctz(uMask) + lpText->nGuard1] == 0) {
                    *lpbZero = TRUE;
                    return n;
                }
                if (MatchesAt(lpChunk + n + __builtin_ctz(uMask), lpText))
                    ++lpdwCounts[k];
                uMask &= uMask - 1;
            }
        }
    }
    return n;
}
#endif

static std::atomic<int> nScanUnit{-1}; /* the vector unit in use: 0 none, 1 SSE2, 2 AVX2; -1 not chosen yet */

void FAR PASCAL SetChunkScanUnit(int nUnit)
{
#ifdef CHUNKSCAN_X86
    int nBest = __builtin_cpu_supports("avx2") ? 2 : 1;
#else
    int nBest = 0;
#endif
    nScanUnit = (nUnit < 0 || nUnit > nBest) ? nBest : nUnit;
}

int FAR PASCAL GetChunkScanUnit(void)
{
    if (nScanUnit < 0)
        SetChunkScanUnit(-1);
    return nScanUnit;
}

// The vector pass over the first cbText bytes as far as it goes; FALSE when it met a zero byte
// on the way (its counts are then of no use). Its loads of the first text's first guard look
// for the zero byte as well, which leaves only the bytes those loads never covered to memchr.
static BOOL CountVector(const unsigned char FAR* lpChunk, size_t cbText, int nMaxLength, const SCANTEXT FAR* lpTexts,
                        int nTexts, DWORD FAR* lpdwCounts, size_t FAR* lpnDone)
{
    BOOL bZero = FALSE;
    size_t nDone = 0;
#ifdef CHUNKSCAN_X86
    int nUnit = GetChunkScanUnit();
    if (nUnit == 2)
        nDone = CountAvx2(lpChunk, cbText, nMaxLength, lpTexts, nTexts, lpdwCounts, &bZero);
    else if (nUnit == 1)
        nDone = CountSse2(lpChunk, cbText, nMaxLength, lpTexts, nTexts, lpdwCounts, &bZero);
#endif
    *lpnDone = nDone;
    if (bZero)
        return FALSE;
    size_t nCovered = nDone ? nDone + (size_t)lpTexts[0].nGuard1 : 0; /* bytes [nGuard1, nCovered) were seen */
    size_t nHead = nDone ? (size_t)lpTexts[0].nGuard1 : 0;
    if (nHead && std::memchr(lpChunk, 0, nHead))
        return FALSE;
    if (nCovered < cbText && std::memchr(lpChunk + nCovered, 0, cbText - nCovered))
        return FALSE;
    return TRUE;
}

// Counts, for each of nTexts texts, its occurrences in the chunk's first cbChunk bytes, up to
// the first zero byte among them. An empty text occurs at every position of the chunk's text.
void FAR PASCAL CountTextsInChunk(LPCSTR lpszChunk, UINT cbChunk, LPCSTR FAR* lplpszTexts, int nTexts,
                                  DWORD FAR* lpdwCounts)
{
    SCANTEXT Texts[MAXSEARCHSTRINGS];
    int nMap[MAXSEARCHSTRINGS];
    DWORD dwCounts[MAXSEARCHSTRINGS];
    int nScan = 0, nMaxLength = 0;
    const unsigned char FAR* lpChunk = (const unsigned char FAR*)lpszChunk;
    size_t cbText = cbChunk;

    if (!bTablesReady)
        InitTables();
    if (nTexts > MAXSEARCHSTRINGS)
        nTexts = MAXSEARCHSTRINGS;
    for (int k = 0; k < nTexts; ++k) {
        if (lplpszTexts[k][0]) {
            PrepareText(&Texts[nScan], lplpszTexts[k]);
            nMaxLength = Texts[nScan].nLength > nMaxLength ? Texts[nScan].nLength : nMaxLength;
            dwCounts[nScan] = 0;
            nMap[nScan++] = k;
        }
    }

    size_t nDone = 0;
    if (!nScan || !CountVector(lpChunk, cbText, nMaxLength, Texts, nScan, dwCounts, &nDone)) {
        // A zero byte ends the text early (a binary file): count again up to it.
        const void* lpZero = std::memchr(lpChunk, 0, cbChunk);
        cbText = lpZero ? (size_t)((const unsigned char*)lpZero - lpChunk) : cbChunk;
        for (int i = 0; i < nScan; ++i)
            dwCounts[i] = 0;
        nDone = 0;
        if (nScan && !CountVector(lpChunk, cbText, nMaxLength, Texts, nScan, dwCounts, &nDone))
            nDone = 0; // cannot be: no zero byte lies before cbText
    }
    CountPlain(lpChunk, cbText, nDone, Texts, nScan, dwCounts);

    for (int k = 0; k < nTexts; ++k)
        lpdwCounts[k] = lplpszTexts[k][0] ? 0 : (DWORD)cbText;
    for (int i = 0; i < nScan; ++i)
        lpdwCounts[nMap[i]] = dwCounts[i];
    SampleChunk(lpChunk, cbText);
}
