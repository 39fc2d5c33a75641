// The client's helpers that hold no conversation: base names, the service name with its node,
// the time-out text and the search parameters.
#include <gtest/gtest.h>

#include <string>

// After the host's headers: the program's DOS stat record replaces the host's name.
#include "ferretui.h"

// The program-wide values that ferretui.cpp defines in the program.
HINSTANCE hInst;
HWND hWndMaster;
char szAppName[] = "Ferret Client";
char szString[STRINGBUFFERSIZE];
const int cbString = sizeof(szString);

namespace {

struct BaseNameCase {
    const char* path;
    const char* base;
};

TEST(ClientHelpers, BaseNameIsWhatFollowsTheLastSeparator)
{
    const BaseNameCase cases[] = {
        {"C:\\DOCS\\NOTES.TXT", "NOTES.TXT"},
        {"C:NAME.TXT", "NAME.TXT"},
        {"NAME.TXT", "NAME.TXT"},
        {"C:\\DIR\\SUB/NAME.TXT", "SUB/NAME.TXT"}, // a slash counts only without a backslash
        {"DIR/SUB/NAME.TXT", "NAME.TXT"},
        {"C:\\DIR\\", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        LPSTR base = GetBaseName(path.data());
        EXPECT_STREQ(base, c.base) << c.path;
        EXPECT_GE(base, path.data());
        EXPECT_LE(base, path.data() + path.size());
    }
}

TEST(ClientHelpers, LastOccurrenceOfACharacter)
{
    char text[] = "A\\B\\C";
    EXPECT_EQ(lstrrchr(text, '\\'), text + 3);
    EXPECT_EQ(lstrrchr(text, 'A'), text);
    EXPECT_EQ(lstrrchr(text, ':'), nullptr);
    char empty[] = "";
    EXPECT_EQ(lstrrchr(empty, '\0'), nullptr);
}

TEST(ClientHelpers, ServiceNameFollowsTheNodeAndRevertBringsTheOldOneBack)
{
    EXPECT_STREQ(GetServiceName(), "Ferret Server");
    EXPECT_STREQ(GetServerNode(), "");

    SetServerNode("SERVER1");
    EXPECT_STREQ(GetServiceName(), "\\\\SERVER1\\Ferret Server");

    std::string longNode(40, 'N');
    SetServerNode(longNode.c_str());
    EXPECT_EQ(std::string(GetServerNode()), std::string(32, 'N'));
    EXPECT_EQ(std::string(GetServiceName()), "\\\\" + std::string(32, 'N') + "\\Ferret Server");

    RevertServerNode();
    EXPECT_STREQ(GetServerNode(), "SERVER1");
    EXPECT_STREQ(GetServiceName(), "\\\\SERVER1\\Ferret Server");

    SetServerNode("");
    EXPECT_STREQ(GetServiceName(), "Ferret Server");
}

TEST(ClientHelpers, TimeoutTextIsDigitsAfterBlanks)
{
    struct Case {
        const char* text;
        bool ok;
        DWORD value;
    };
    const Case cases[] = {
        {"2000", true, 2000},     {"100000", true, 100000}, {"  42", true, 42}, {"12ab", true, 12},
        {"0", false, 0},          {"000", false, 0},        {"", false, 0},           {"abc", false, 0},  {"-5", false, 0},
        {"  ", false, 0},         {"+7", false, 0},
    };
    for (const auto& c : cases) {
        DWORD value = 0xDEADBEEF;
        EXPECT_EQ(ParseTimeout(c.text, &value) != FALSE, c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(value, c.value) << c.text;
        else
            EXPECT_EQ(value, 0xDEADBEEFu) << c.text << ": a refused text leaves the time-out alone";
    }
}

TEST(ClientHelpers, SearchParametersStartAtTheirDefaultsAndKeepTheDelayWhenNotContinuous)
{
    WORD wFlags = 77, wDelay = 77;
    char szPath[PATHBUFFERSIZE] = "untouched";
    GetSearchParms(NULL, NULL, NULL);
    GetSearchParms(&wFlags, &wDelay, szPath);
    EXPECT_EQ(wFlags, 0);
    EXPECT_EQ(wDelay, 0);
    EXPECT_STREQ(szPath, "C:\\*.*");

    SetSearchParms(SF_CONTINUOUS, 5, "C:\\DOCS");
    SetSearchParms(0, 9, "C:\\OTHER");
    GetSearchParms(&wFlags, &wDelay, szPath);
    EXPECT_EQ(wFlags, 0);
    EXPECT_EQ(wDelay, 5);
    EXPECT_STREQ(szPath, "C:\\OTHER");

    SetSearchParms(SF_CONTINUOUS | SF_PROGMANGROUP, 0, "C:\\*.*");
    GetSearchParms(&wFlags, &wDelay, NULL);
    EXPECT_EQ(wFlags, SF_CONTINUOUS | SF_PROGMANGROUP);
    EXPECT_EQ(wDelay, 0);
}

} // namespace
