// The client's helpers that hold no conversation: base names, the service name with its node,
// the time-out text and the search parameters.
#include <gtest/gtest.h>

#include <string>

// After the host's headers: the program's DOS stat record replaces the host's name.
#include "ferretui.h"
#include "win16/resource/Resources.h"

// The program-wide values that ferretui.cpp defines in the program; the instance is the one whose
// resources the test carries (the client's own).
HINSTANCE hInst = win16::res::program_instance();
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

TEST(ClientHelpers, BlanksAroundTheNodeAreNoPartOfIt)
{
    const struct {
        const char* typed;
        const char* node;
        const char* service;
    } cases[] = {
        {"SERVER1 ", "SERVER1", "\\\\SERVER1\\Ferret Server"},
        {"  SERVER1\t ", "SERVER1", "\\\\SERVER1\\Ferret Server"},
        {"   ", "", "Ferret Server"},
        {"A B", "A B", "\\\\A B\\Ferret Server"}, // inside the name a blank stays: the node is refused for it
    };
    for (const auto& c : cases) {
        SetServerNode(c.typed);
        EXPECT_STREQ(GetServerNode(), c.node) << "'" << c.typed << "'";
        EXPECT_STREQ(GetServiceName(), c.service) << "'" << c.typed << "'";
    }
    // 32 characters and a blank: the cut comes first, then the trim; nothing of the name is lost.
    std::string typed = std::string(32, 'N') + " ";
    SetServerNode(typed.c_str());
    EXPECT_EQ(std::string(GetServerNode()), std::string(32, 'N'));
    SetServerNode("");
}

TEST(ClientHelpers, ProgressIsShownAsStateDirectoryAndCounts)
{
    const struct {
        const char* data;
        const char* shown; // nullptr: no Progress
    } cases[] = {
        {"Searching\tC:\\DOCS\t120\t2000\t5", "Searching C:\\DOCS 120/2000"},
        {"Done\tC:\\DOCS\t2000\t2000\t7", "Done C:\\DOCS 2000/2000"},
        {"Idle\tC:\\DOCS\t0\t0\t0", "Idle C:\\DOCS"},
        {"Idle\t\t0\t0\t0", "The server has no directory to search"},
        {"Searching\tC:\\A\x01" "B\t1\t2\t0", "Searching C:\\A?B 1/2"}, // control characters are not shown
        {"", nullptr},
        {"Searching\tC:\\DOCS", nullptr},
        {"Searching\tC:\\DOCS\tmany\t2000\t5", nullptr},
        {"Searching\tC:\\DOCS\t99999999999\t2000\t5", nullptr},
    };
    for (const auto& c : cases) {
        char shown[200] = "untouched";
        BOOL ok = FormatProgress(c.data, shown, sizeof shown);
        EXPECT_EQ(ok != FALSE, c.shown != nullptr) << c.data;
        if (c.shown) {
            EXPECT_STREQ(shown, c.shown) << c.data;
        }
    }
    // A directory as long as a DOS path fits, and a small buffer is never overrun.
    std::string longDir = "C:\\" + std::string(124, 'D');
    std::string data = "Searching\t" + longDir + "\t1\t2\t0";
    char shown[200];
    ASSERT_TRUE(FormatProgress(data.c_str(), shown, sizeof shown));
    EXPECT_EQ(std::string(shown), "Searching " + longDir + " 1/2");
    char small[16];
    EXPECT_FALSE(FormatProgress(data.c_str(), small, sizeof small));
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
