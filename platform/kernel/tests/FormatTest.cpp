/*
 * Checks the wsprintf family for text, returned count and buffer bounds. The conversion table goes
 * through the va_list form, by way of a helper that also compares the count with the text's
 * length. The limit tests call the variadic forms on memory preset to 'Z', so a byte written too
 * far shows as a changed 'Z'.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include <string>

namespace {

std::string Formatted(const char* format, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, format);
    int n = wvsprintf(buf, format, args);
    va_end(args);
    // Must stay EXPECT: a fatal ASSERT returns no value, which does not compile in a function
    // returning std::string.
    EXPECT_EQ(n, lstrlen(buf));
    return buf;
}

} // namespace

TEST(Format, WindowsConversions)
{
    // 40000 is 0x9C40; its 16 bits read as signed give 40000 - 65536 = -25536.
    struct Case {
        std::string got, want;
    } cases[] = {
        {Formatted("%d|%i|%u", 42, -42, 42), "42|-42|42"},
        {Formatted("%u", -1), "65535"},
        {Formatted("%u", 65536 + 5), "5"},
        {Formatted("%d", 40000), "-25536"},
        {Formatted("%x|%X|%04X", 0xBEEF, 0xbeef, 0x117), "beef|BEEF|0117"},
        {Formatted("%04X", 0x12345), "2345"},
        {Formatted("%lu|%ld|%lx", DWORD(4000000000u), LONG(-70000), DWORD(0xDEADBEEF)),
         "4000000000|-70000|deadbeef"},
        {Formatted("%08lX", DWORD(0x80A12340)), "80A12340"},
        {Formatted("%04lX", DWORD(0x1FFFF)), "1FFFF"},
        {Formatted("%03X %03X", 202, 0x212), "0CA 212"},
        {Formatted("%5d|%-5d|%05d|%-05d", 42, 42, -42, 42), "   42|42   |-0042|42   "},
        {Formatted("%s (%s)", "1E57", "MOVE"), "1E57 (MOVE)"},
        {Formatted("%-6s|%6s|%.2s", "ab", "ab", "abcdef"), "ab    |    ab|ab"},
        {Formatted("%c%c", 'o', 'k'), "ok"},
        {Formatted("%#x %#X %#x", 255, 255, 0), "0xff 0XFF 0"},
        {Formatted("%.3d", 7), "007"},
        {Formatted("100%% %q"), "100% %q"},
        {Formatted("%s", (const char*)NULL), "(null)"},
        {Formatted("Allocated %lu bytes in %u blocks\nin %lu seconds", DWORD(16777216), 4096u, DWORD(0)),
         "Allocated 16777216 bytes in 4096 blocks\nin 0 seconds"},
        {Formatted("trailing %"), "trailing %"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Format, StopsAtTheWindowsLimit)
{
    // Longer than the limit but shorter than buf, so a missed stop fails the checks without
    // overrunning buf.
    std::string big(3000, 'a');
    char buf[4096];
    std::memset(buf, 'Z', sizeof buf);
    int n = wsprintf(buf, "%s", big.c_str());
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(buf[1023], '\0');
    EXPECT_EQ(buf[1024], 'Z');
}

TEST(Format, TheBoundedFormNeverWritesPastItsBuffer)
{
    // The full text is ten characters: 11 bytes hold it exactly, while 5 leave four characters and
    // the zero.
    struct Case {
        int cb;
        const char* want;
    } cases[] = {{1, ""}, {2, "1"}, {5, "1234"}, {11, "1234567890"}, {12, "1234567890"}};
    for (const auto& c : cases) {
        char buf[32];
        std::memset(buf, 'Z', sizeof buf);
        int n = wsprintfn(buf, c.cb, "%s%05ld", "12345", LONG(67890));
        EXPECT_STREQ(buf, c.want) << c.cb;
        EXPECT_EQ(n, lstrlen(c.want));
        for (int i = c.cb; i < int(sizeof buf); ++i)
            ASSERT_EQ(buf[i], 'Z') << "cb " << c.cb << " byte " << i;
    }
    // Size 0 leaves no room even for the terminator.
    char untouched = 'Z';
    EXPECT_EQ(wsprintfn(&untouched, 0, "abc"), 0);
    EXPECT_EQ(untouched, 'Z');
}
