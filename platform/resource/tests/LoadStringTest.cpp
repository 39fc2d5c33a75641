// LoadString's bounds: it never writes past the buffer, always terminates it, and reports the
// bytes it copied.
#include "win16/resapi.h"
#include "win16/resource/Resources.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace win16::res;

namespace {

// Checks LoadString against a small string table registered under a made-up instance handle. SetUp
// registers the table before each test, and fill() then marks the buffer so that a test can tell
// written bytes from untouched ones. The neighbouring handle 0x3001 is never registered here and
// stands for an unknown module.
constexpr HINSTANCE kInstance = 0x3000;

class LoadStringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The doubled backslash leaves \0 for the script parser to turn into a zero byte, so
        // string 3 holds text on both sides of a zero.
        register_module(kInstance, ResourceModule::parse("STRINGTABLE BEGIN\n"
                                                         "  1013, \"I could not create a window.\"\n"
                                                         "  2, \"caf\xe9\"\n"
                                                         "  3, \"ab\\0cd\"\n"
                                                         "  4, \"\"\n"
                                                         "END\n",
                                                         std::map<std::string, std::vector<uint8_t>>{}));
    }
    char m_buffer[40];
    void fill() { std::memset(m_buffer, 'X', sizeof m_buffer); }
};

TEST_F(LoadStringTest, CopiesWhatFitsAndATerminator)
{
    struct Case {
        UINT id;
        int size;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {1013, 40, 28, "I could not create a window."},
        {1013, 29, 28, "I could not create a window."}, // exactly the text and its zero
        {1013, 28, 27, "I could not create a window"},
        {1013, 4, 3, "I c"},
        {1013, 1, 0, ""},
        {2, 40, 4, "caf\xe9"},   // bytes, not characters
        {3, 40, 2, "ab"},        // an embedded zero ends the text
        {4, 40, 0, ""},
        {999, 40, 0, ""},        // a missing id leaves an empty string
    };
    for (const auto& c : cases) {
        fill();
        EXPECT_EQ(LoadString(kInstance, c.id, m_buffer, c.size), c.result) << c.id << "/" << c.size;
        EXPECT_EQ(std::string(m_buffer), c.text) << c.id << "/" << c.size;
        // Bytes from c.size on must still hold the fill. With size 4 that is bytes 4 to 39; with
        // size 40 there is nothing left to check.
        for (int i = c.size; i < static_cast<int>(sizeof m_buffer); ++i)
            ASSERT_EQ(m_buffer[i], 'X') << "wrote past the buffer at " << i << " for " << c.id << "/" << c.size;
    }
}

TEST_F(LoadStringTest, NothingToWriteInto)
{
    fill();
    // With a size of zero or less there is no room even for the terminator, so the first byte must
    // keep its fill.
    EXPECT_EQ(LoadString(kInstance, 1013, m_buffer, 0), 0);
    EXPECT_EQ(LoadString(kInstance, 1013, m_buffer, -5), 0);
    EXPECT_EQ(m_buffer[0], 'X');
    EXPECT_EQ(LoadString(kInstance, 1013, nullptr, 40), 0);
}

TEST_F(LoadStringTest, UnknownInstanceHasNoStrings)
{
    fill();
    // Unlike a size of zero, an unknown instance still leaves a terminated, empty string in the
    // buffer.
    EXPECT_EQ(LoadString(0x3001, 1013, m_buffer, sizeof m_buffer), 0);
    EXPECT_EQ(m_buffer[0], '\0');
}

} // namespace
