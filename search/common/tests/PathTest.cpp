#include "DriveC.h"

#include <cstring>
#include <gtest/gtest.h>

#include "ferret/common.h"
#include <string>

namespace {

struct PathCase {
    const char* path;
    WORD valid;
    int meta;      // index of the first wildcard, -1 for none
    int separator; // index of the separator found, -1 for none
};

class PathValidation : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override { drive_c(); }
};

TEST_P(PathValidation, SplitsAndChecks)
{
    const PathCase& c = GetParam();
    char szPath[128];
    std::strcpy(szPath, c.path);
    LPSTR lpszMeta = szPath + 100; // anything but the answer
    LPSTR lpszSep = szPath + 100;
    struct stat st;
    std::memset(&st, 0, sizeof(st));

    EXPECT_EQ(ISVALIDPATH(szPath, &lpszMeta, &lpszSep, &st), c.valid) << c.path;
    EXPECT_EQ(lpszMeta, c.meta < 0 ? nullptr : szPath + c.meta) << c.path;
    EXPECT_EQ(lpszSep, c.separator < 0 ? nullptr : szPath + c.separator) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Paths, PathValidation, ::testing::Values(
    PathCase{"C:\\DOS", 1, -1, 2},
    PathCase{"C:\\NOWHERE", 0, -1, 2},
    PathCase{"C:\\DOS\\*.TXT", 1, 7, 6},
    PathCase{"C:\\NOWHERE\\*.TXT", 0, 11, 10},
    PathCase{"C:\\DOS\\README.TXT", 1, -1, 6},
    PathCase{"C:/DOS", 1, -1, 2},
    PathCase{"C:\\dos\\read?e.*", 1, 11, 6},
    // Nothing in front of the wildcards to check: valid whatever the drive holds.
    PathCase{"C:\\*.TXT", 1, 3, 2},
    PathCase{"\\*.*", 1, 1, 0},
    PathCase{"*.TXT", 1, 0, -1},
    PathCase{"C:*.TXT", 1, 2, 1},
    PathCase{"Q:*.TXT", 1, 2, 1},
    // Wildcards only in the last name.
    PathCase{"C:\\D*S\\README.TXT", 0, 4, 6},
    // The last '/' wins over a later '\'.
    PathCase{"A/B\\C", 0, -1, 1},
    PathCase{"C:/DOS\\README.TXT", 1, -1, 2}, // no wildcard: the whole path is checked
    PathCase{"", 1, -1, -1},
    // A bare drive without wildcards is the status query's answer.
    PathCase{"C:", 1, -1, 1},
    PathCase{"Q:", 0, -1, 1}));

TEST(PathValidationRecord, DirectoryModeAndUntouchedOnEarlyRefusal)
{
    drive_c();
    char szDir[] = "C:\\DOS";
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    ASSERT_EQ(ISVALIDPATH(szDir, NULL, NULL, &st), 1);
    EXPECT_TRUE(st.st_mode & 0x4000);

    char szFile[] = "C:\\DOS\\README.TXT";
    ASSERT_EQ(ISVALIDPATH(szFile, NULL, NULL, &st), 1);
    EXPECT_FALSE(st.st_mode & 0x4000);
    int32_t nSize = st.st_size; // packed field: read by value
    EXPECT_EQ(nSize, 6);

    // A wildcard before the separator refuses at once and leaves the record alone.
    char szBad[] = "C:\\D*R\\FILE";
    std::memset(&st, 0xA5, sizeof(st));
    EXPECT_EQ(ISVALIDPATH(szBad, NULL, NULL, &st), 0);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&st);
    for (size_t i = 0; i < sizeof(st); ++i)
        ASSERT_EQ(bytes[i], 0xA5) << "byte " << i;
}

TEST(PathValidationRecord, OverlongPathIsRefusedWithoutOverrun)
{
    drive_c();
    std::string sPath = "C:\\" + std::string(300, 'A') + "\\*.*";
    LPSTR lpszMeta = nullptr, lpszSep = nullptr;
    struct stat st;
    EXPECT_EQ(ISVALIDPATH(sPath.data(), &lpszMeta, &lpszSep, &st), 0);
    EXPECT_EQ(lpszMeta, sPath.data() + 304);
    EXPECT_EQ(lpszSep, sPath.data() + 303);
    std::string sLong = "C:\\" + std::string(200, 'B');
    EXPECT_EQ(ISVALIDPATH(sLong.data(), NULL, NULL, &st), 0);
}

} // namespace
