#include <gtest/gtest.h>

#include "ferretsv.h"

#include <string>
#include <vector>

namespace {

struct FindCase {
    const char* left;
    const char* right;
    int at; // index of the match, -1 for none
};

class Lstristr : public ::testing::TestWithParam<FindCase> {};

TEST_P(Lstristr, FindsTheFirstPlace)
{
    const FindCase& c = GetParam();
    LPSTR lpsz = lstristr(c.left, c.right);
    if (c.at < 0)
        EXPECT_EQ(lpsz, nullptr) << c.left << " / " << c.right;
    else
        EXPECT_EQ(lpsz, c.left + c.at) << c.left << " / " << c.right;
}

INSTANTIATE_TEST_SUITE_P(Cases, Lstristr, ::testing::Values(
    FindCase{"hello world", "world", 6},
    FindCase{"HELLO WORLD", "world", 6},
    FindCase{"hello world", "WoRlD", 6},
    FindCase{"wor world", "world", 4},
    FindCase{"worl", "world", -1},            // the text ends first
    FindCase{"", "a", -1},
    FindCase{"abc", "", 0},                   // the empty text at the first position
    FindCase{"", "", -1},
    FindCase{"x[y", "X{Y", -1},               // '[' and '{' differ by 0x20 but are no letters
    FindCase{"x@y", "X`Y", -1},
    FindCase{"caf\xc9", "CAF\xe9", -1},       // accented letters match only themselves
    FindCase{"caf\xe9!", "CAF\xe9", 0},
    FindCase{"a\xff" "b", "\xff" "B", 1},
    FindCase{"aAaA", "AA", 0},
    FindCase{"xxaaab", "aab", 3},             // a false start before the match
    FindCase{"Zebra zz", "ZZ", 6},
    FindCase{"1234", "34", 2},
    FindCase{"_c", "b_c", -1},                // the guard character too near the start
    FindCase{"ab_cb_c", "B_C", 1},
    FindCase{"aZ", "z", 1},
    FindCase{"xyzzy", "ZZY", 2}));

// The fast search against the rule itself, on random texts that mix capitals, small letters,
// neighbours of the letters and high bytes, at every alignment.
TEST(Lstristr, AgreesWithThePlainRule)
{
    const char kAlphabet[] = "aAbB[{@`\xe9\xc9_z";
    unsigned uSeed = 12345;
    auto next = [&] { return (uSeed = uSeed * 1103515245u + 12345u) >> 16; };
    for (int nCase = 0; nCase < 3000; ++nCase) {
        std::string sLeft(next() % 70, ' '), sRight(1 + next() % 4, ' ');
        for (char& c : sLeft)
            c = kAlphabet[next() % (sizeof(kAlphabet) - 1)];
        for (char& c : sRight)
            c = kAlphabet[next() % (sizeof(kAlphabet) - 1)];
        std::string sBuffer = std::string(next() % 16, '#') + sLeft;
        LPCSTR lpszLeft = sBuffer.c_str() + (sBuffer.size() - sLeft.size());
        LPCSTR lpszExpected = NULL;
        for (LPCSTR p = lpszLeft; *p; ++p)
            if (lstrnicmp(p, sRight.c_str(), (WORD)sRight.size()) == 0) {
                lpszExpected = p;
                break;
            }
        ASSERT_EQ(lstristr(lpszLeft, sRight.c_str()), lpszExpected) << sLeft << " / " << sRight;
    }
}

// The one-pass count of up to eight texts against the rule itself, with each vector unit the
// machine has and without: random chunks of letters in both cases, their neighbours, high bytes
// and now and then a zero byte, long enough for the vector loops and their tails, at every
// alignment; bytes behind the chunk that would match must not count.
TEST(CountTextsInChunk, AgreesWithThePlainRuleForManyTextsAtOnce)
{
    const char kAlphabet[] = "aAbB[{@`\xe9\xc9_z";
    unsigned uSeed = 4242;
    auto next = [&] { return (uSeed = uSeed * 1103515245u + 12345u) >> 16; };
    int nBest = (SetChunkScanUnit(-1), GetChunkScanUnit());
    for (int nUnit = 0; nUnit <= nBest; ++nUnit) {
        SetChunkScanUnit(nUnit);
        ASSERT_EQ(GetChunkScanUnit(), nUnit);
        for (int nCase = 0; nCase < 600; ++nCase) {
            size_t cbChunk = nCase % 10 == 0 ? CHUNKSIZE - next() % 64 : next() % 300;
            if (next() % 2)
                cbChunk &= ~(size_t)15; // the vector loops reach the very end
            size_t nAlign = next() % 32;
            std::string sBuffer(nAlign + cbChunk + 40, 'a');
            for (size_t i = nAlign; i < nAlign + cbChunk; ++i)
                sBuffer[i] = next() % 700 == 0 ? '\0' : kAlphabet[next() % (sizeof(kAlphabet) - 1)];
            LPCSTR lpszChunk = sBuffer.data() + nAlign;

            int nTexts = 1 + (int)(next() % 8);
            std::vector<std::string> texts(nTexts);
            std::vector<LPCSTR> lpszTexts;
            for (auto& t : texts) {
                t.resize(1 + next() % (nCase % 3 == 0 ? MAXSEARCHSTRING : 4));
                for (char& c : t)
                    c = kAlphabet[next() % (sizeof(kAlphabet) - 1)];
                lpszTexts.push_back(t.c_str());
            }
            // Half the time a text straddles the end, its rest in the bytes behind the chunk.
            if (next() % 2 && texts[0].size() > 1 && cbChunk >= texts[0].size()) {
                size_t nIn = 1 + next() % (texts[0].size() - 1);
                sBuffer.replace(nAlign + cbChunk - nIn, texts[0].size(), texts[0]);
                lpszChunk = sBuffer.data() + nAlign;
            }
            std::vector<DWORD> counts(nTexts, 99);
            CountTextsInChunk(lpszChunk, (UINT)cbChunk, lpszTexts.data(), nTexts, counts.data());

            std::string sText(lpszChunk, cbChunk);
            sText = sText.c_str(); // the chunk's text ends at its first zero byte
            for (int k = 0; k < nTexts; ++k) {
                DWORD dwExpected = 0;
                for (LPCSTR p = sText.c_str(); *p; ++p)
                    if (lstrnicmp(p, texts[k].c_str(), (WORD)texts[k].size()) == 0)
                        ++dwExpected;
                ASSERT_EQ(counts[k], dwExpected) << "unit " << nUnit << " case " << nCase << " text '" << texts[k]
                                                 << "' chunk of " << cbChunk;
            }
        }
    }
    SetChunkScanUnit(-1);
}

TEST(CountTextsInChunk, RulesOfTheChunk)
{
    struct {
        const char* chunk;
        std::vector<const char*> texts;
        std::vector<DWORD> counts;
    } rows[] = {
        {"aaaa Aa", {"aa", "AA", "a a"}, {4, 4, 1}},
        {"x[y x{Y", {"X{Y"}, {1}},                  // '[' and '{' are no letters
        {"caf\xc9 CAF\xe9", {"caf\xe9"}, {1}},       // accented letters match only themselves
        {"pthread_mutex_t 0x0 0X", {"PTHREAD_MUTEX", "0x"}, {1, 2}},
        {"needle", {"needles", "needle", ""}, {0, 1, 6}},
    };
    for (auto& r : rows) {
        std::vector<DWORD> counts(r.texts.size(), 99);
        CountTextsInChunk(r.chunk, (UINT)lstrlen(r.chunk), r.texts.data(), (int)r.texts.size(), counts.data());
        EXPECT_EQ(counts, r.counts) << r.chunk;
    }
    char szZero[] = "abc\0needle";
    LPCSTR lpszNeedle = "needle";
    DWORD dwCount = 99;
    CountTextsInChunk(szZero, sizeof(szZero) - 1, &lpszNeedle, 1, &dwCount);
    EXPECT_EQ(dwCount, 0u); // nothing behind the zero byte
}

TEST(Lstristr, OverlappingOccurrencesAreEachFound)
{
    const char* szText = "aaaa";
    int nFound = 0;
    for (LPCSTR lpsz = szText; (lpsz = lstristr(lpsz, "AA")) != nullptr; ++lpsz)
        ++nFound;
    EXPECT_EQ(nFound, 3);
}

TEST(Lstristr, NothingBehindTheZeroByteIsSearched)
{
    char szChunk[] = "abc\0needle";
    EXPECT_EQ(lstristr(szChunk, "needle"), nullptr);
}

TEST(Lstrnicmp, FoldsOnlyAToZ)
{
    struct {
        const char* a;
        const char* b;
        WORD count;
        bool equal;
    } rows[] = {
        {"ABC", "abc", 3, true},
        {"ABCd", "abcE", 3, true},   // only the counted characters
        {"ABCd", "abcE", 4, false},
        {"ab", "abc", 3, false},     // one ends first
        {"", "", 0, true},
        {"x", "y", 0, true},
        {"\xc0", "\xe0", 1, false},
        {"[", "{", 1, false},
    };
    for (auto& r : rows)
        EXPECT_EQ(lstrnicmp(r.a, r.b, r.count) == 0, r.equal) << r.a << " / " << r.b << " " << r.count;
    EXPECT_LT(lstrnicmp("a", "b", 1), 0);
    EXPECT_GT(lstrnicmp("B", "a", 1), 0);
    // Bytes of 0x80 and above compare as signed values.
    EXPECT_LT(lstrnicmp("\x80", "a", 1), 0);
}

} // namespace
