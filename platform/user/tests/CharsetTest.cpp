// The terminal's character set: Windows-1252 out to the terminal and typed characters back.
#include "../tty/Charset.h"

#include <gtest/gtest.h>

using win16::user::tty::Charset;

namespace {

TEST(Charset, TextsReachEachTerminalSetWithAQuestionMarkForWhatItLacks)
{
    struct Case {
        const char* codeset;
        std::string shown; // "Caf\xE9 \x80 \x81 ok" on that terminal
    } const cases[] = {
        {"UTF-8", "Caf\xC3\xA9 \xE2\x82\xAC ? ok"},
        {"ISO-8859-1", "Caf\xE9 ? ? ok"},   // Latin-1 has the accent but not the euro sign
        {"ISO-8859-15", "Caf\xE9 \xA4 ? ok"}, // ... Latin-9 has both
        {"ANSI_X3.4-1968", "Caf? ? ? ok"},  // the C locale's ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codeset);
        Charset charset(c.codeset);
        EXPECT_EQ(charset.to_terminal("Caf\xE9 \x80 \x81 ok"), c.shown);
    }
}

TEST(Charset, TypedCharactersComeBackInTheCodePage)
{
    Charset utf8("UTF-8");
    EXPECT_TRUE(utf8.utf8());
    EXPECT_EQ(utf8.length_of(0xC3), 2);
    EXPECT_EQ(utf8.length_of(0xE2), 3);
    EXPECT_EQ(utf8.from_terminal("\xC3\xA9"), 0xE9);
    EXPECT_EQ(utf8.from_terminal("\xE2\x82\xAC"), 0x80);
    EXPECT_EQ(utf8.from_terminal("\xE2\x88\x9E"), 0); // infinity: no such character in the code page
    EXPECT_EQ(utf8.from_terminal("a"), 'a');

    Charset latin9("ISO-8859-15");
    EXPECT_FALSE(latin9.utf8());
    EXPECT_EQ(latin9.length_of(0xE9), 1);
    EXPECT_EQ(latin9.from_terminal("\xE9"), 0xE9);
    EXPECT_EQ(latin9.from_terminal("\xA4"), 0x80); // the euro sign sits elsewhere in each set
}

} // namespace

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Whether `bytes` hold a character beyond ASCII written as UTF-8 (and nothing that is not
// UTF-8): such a file on a drive of Windows programs shows as "Ã‰" where "É" was meant.
bool utf8_beyond_ascii(const std::string& bytes)
{
    bool beyond = false;
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (len == 0 || i + len > bytes.size())
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        beyond |= len > 1;
        i += len;
    }
    return beyond;
}

TEST(SampleDrive, TextsAreInTheProgramsCodePage)
{
    size_t texts = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(WIN16_SAMPLES_DIR)) {
        std::string ext = e.path().extension().string();
        for (char& c : ext)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (!e.is_regular_file() || ext != ".txt")
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(utf8_beyond_ascii(bytes)) << e.path() << " is UTF-8; the drive's texts are Windows-1252";
        ++texts;
    }
    EXPECT_GT(texts, 0u) << WIN16_SAMPLES_DIR;
}

} // namespace
