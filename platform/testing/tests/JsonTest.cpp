// The tests' reader of win16ctl's JSON and its UTF-8 writer.
#include "win16/testing/Json.h"
#include "win16/testing/Utf8.h"

#include <gtest/gtest.h>

using win16::testing::append_utf8;
using win16::testing::Json;

// Takes the code points on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800,
// 0xFFFF and 0x10000, and the upper limit 0x10FFFF.
TEST(Utf8, EachLengthAtItsBoundaries)
{
    struct Case {
        char32_t cp;
        std::string bytes;
    } cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // The leading "x" shows that the function appends and does not replace what the string
        // held.
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << unsigned(c.cp);
    }
}

TEST(Json, ReadsWhatWin16ctlPrints)
{
    // In a raw literal the escapes reach the parser undecoded. The title's \\b must come out as a
    // backslash and the letter b, not as a backspace.
    auto j = Json::parse(R"( {"hwnd": 12, "kind":"dialog", "title":"Caf\u00e9 \u20ac \"A\"\\b\n",
        "visible": true, "enabled": false, "owner": null, "x": -3.5,
        "children": [ {"id": 100, "class": "LISTBOX", "items": ["one", "two"]},
                      {"id": 1, "children": [{"id": 7, "class": "EDIT"}]} ] } )");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->type, Json::Type::Object);
    EXPECT_EQ(j->num("hwnd"), 12);
    // num() gives a long, and -3.5 loses its fraction towards zero.
    EXPECT_EQ(j->num("x"), -3);
    EXPECT_EQ(j->str("kind"), "dialog");
    EXPECT_EQ(j->str("title"), "Caf\xC3\xA9 \xE2\x82\xAC \"A\"\\b\n");
    EXPECT_TRUE(j->flag("visible"));
    EXPECT_FALSE(j->flag("enabled"));
    // A member that is null is still found by get(); only a missing key gives no pointer.
    ASSERT_TRUE(j->get("owner"));
    EXPECT_EQ(j->get("owner")->type, Json::Type::Null);

    // Missing keys and keys of another type give the fallbacks.
    EXPECT_EQ(j->str("missing"), "");
    EXPECT_EQ(j->str("hwnd"), "");
    EXPECT_EQ(j->num("kind", 42), 42);
    EXPECT_FALSE(j->flag("hwnd"));

    const Json* list = j->child_with_id(100);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->items(), (std::vector<std::string>{"one", "two"}));
    // The match sits two levels down, under the child with id 1, so this needs the search to
    // descend.
    const Json* edit = j->find_child([](const Json& c) { return c.str("class") == "EDIT"; });
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->num("id"), 7);
    EXPECT_EQ(j->child_with_id(8), nullptr);
}

TEST(Json, RefusesWhatIsNotOneWholeValue)
{
    // Covers input that is empty, cut short, wrongly separated or followed by a second value.
    for (const char* text : {"", "   ", "{", "{\"a\" 1}", "{\"a\":1,}", "[1 2]", "[1,", "\"open", "\"end\\",
                             "\"\\u12\"", "tru", "{\"a\":1} x", "[] []", "-"})
        EXPECT_FALSE(Json::parse(text)) << text;
    for (const char* text : {"{}", "[]", "0", "\"\"", "null", " [ {} , [ ] ] "})
        EXPECT_TRUE(Json::parse(text)) << text;
}
