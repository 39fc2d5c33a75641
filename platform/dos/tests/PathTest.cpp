/*
 * Checks how DOS paths are turned into host paths and back, and how drive letters get their roots.
 * The DosPaths fixture builds a small directory tree with two drives, C: on the whole tree and D:
 * on its Docs directory, so that one host file can be reached through both. The tests then resolve
 * paths, patterns and new names through one DosFileSystem and compare host path, 8.3 path and
 * error code. The last test needs no file system object: it loads a Drives map from a directory of
 * links and an override string.
 */
#include "DosFileSystem.h"
#include "DriveFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace win16::dos;

namespace {

class DosPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_prefix();
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable string, and it
        // holds the real directory name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "dos-paths-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        touch("readme.txt");
        touch("Meeting notes from the planning week.txt");
        // An ofstream does not create directories, so these must exist before touch writes files
        // into them.
        fs::create_directories(m_root / "Docs" / "letters");
        touch("Docs/letters/thanks.txt");
        touch("Docs/annual report 2026.doc");
        fs::create_symlink("missing-target.txt", m_root / "dangling.txt");
        fs::create_symlink("nowhere", m_root / "danglingdir");
        Drives drives;
        // Drives are numbered from A: as 0, so 2 is C: and 3 is D:.
        drives.set_root(2, m_root);
        drives.set_root(3, m_root / "Docs");
        m_fs = std::make_unique<DosFileSystem>(std::move(drives));
    }
    void TearDown() override
    {
        std::error_code ec;
        // UnreadableDirectory takes the read permission from Docs, and remove_all could not list
        // it in that state. The error_code forms keep a failed cleanup from throwing.
        fs::permissions(m_root / "Docs", fs::perms::owner_all, ec);
        fs::remove_all(m_root, ec);
    }
    void touch(const std::string& rel)
    {
        std::ofstream out(m_root / rel);
        out << "x";
    }
    fs::path m_root;
    std::unique_ptr<DosFileSystem> m_fs;
};

} // namespace

TEST_F(DosPaths, ResolveToHostPaths)
{
    struct Case {
        std::string dos;
        std::string host;    // relative to C:'s root
        std::string dos_out; // the full 8.3 path
    };
    // Case and the kind of slash do not matter, and a path without a drive is taken on C:. The
    // path given back is in 8.3 form even when a long name was asked for, keeps the drive letter
    // that was used, and drops a final separator except at a root.
    const Case cases[] = {
        {"C:\\README.TXT", "readme.txt", "C:\\README.TXT"},
        {"c:/readme.txt", "readme.txt", "C:\\README.TXT"},
        {"README.TXT", "readme.txt", "C:\\README.TXT"},
        {"\\docs\\LETTERS\\Thanks.Txt", "Docs/letters/thanks.txt", "C:\\DOCS\\LETTERS\\THANKS.TXT"},
        {"C:\\DOCS\\..\\README.TXT", "readme.txt", "C:\\README.TXT"},
        {"C:\\.\\DOCS\\.\\LETTERS", "Docs/letters", "C:\\DOCS\\LETTERS"},
        {"C:\\MEETIN~1.TXT", "Meeting notes from the planning week.txt", "C:\\MEETIN~1.TXT"},
        {"C:\\meeting notes from the planning week.txt", "Meeting notes from the planning week.txt",
         "C:\\MEETIN~1.TXT"},
        {"C:\\DOCS\\ANNUAL~1.DOC", "Docs/annual report 2026.doc", "C:\\DOCS\\ANNUAL~1.DOC"},
        {"D:\\LETTERS\\THANKS.TXT", "Docs/letters/thanks.txt", "D:\\LETTERS\\THANKS.TXT"},
        {"C:", "", "C:\\"},
        {"C:\\", "", "C:\\"},
        {"\\", "", "C:\\"},
        {"C:\\DOCS\\", "Docs", "C:\\DOCS"},
    };
    for (const auto& c : cases) {
        ResolvedPath r = m_fs->resolve(c.dos);
        ASSERT_EQ(r.error, 0) << c.dos;
        // Joining an empty path would add a trailing separator, and the result would not compare
        // equal to m_root.
        EXPECT_EQ(r.host, c.host.empty() ? m_root : m_root / c.host) << c.dos;
        EXPECT_EQ(r.dos_path(), c.dos_out) << c.dos;
    }
}

TEST_F(DosPaths, BadPathsGiveTheirDosErrors)
{
    // The error depends on where the path fails: a missing or impossible last name gives
    // kFileNotFound, a failure in the part before it kPathNotFound. The same kind of bad character
    // therefore gives one error in READ|ME.TXT and the other in a directory name.
    const std::pair<std::string, int> cases[] = {
        {"C:\\NOFILE.TXT", kFileNotFound},
        {"C:\\NODIR\\README.TXT", kPathNotFound},
        {"C:\\README.TXT\\X", kPathNotFound}, // a file used as a directory
        {"C:\\..\\README.TXT", kPathNotFound}, // never above the drive's root
        {"D:\\..\\README.TXT", kPathNotFound},
        {"C:\\DOCS\\..\\..", kPathNotFound},
        {"Q:\\README.TXT", kPathNotFound}, // no such drive
        {"1:\\README.TXT", kPathNotFound},
        {"C:\\DOCS\\\\LETTERS", kPathNotFound},
        {"C:\\READ|ME.TXT", kFileNotFound},
        {"C:\\DO\"CS\\X", kPathNotFound},
        {"C:\\DANGLI~1\\X", kPathNotFound}, // a dangling link as a directory
        {"C:\\" + std::string(125, 'A'), kPathNotFound}, // 128 characters
    };
    for (const auto& [dos, error] : cases)
        EXPECT_EQ(m_fs->resolve(dos).error, error) << dos;
    // A path of exactly 127 characters is still looked at (and found missing, not refused).
    EXPECT_EQ(m_fs->resolve("C:\\" + std::string(124, 'A')).error, kFileNotFound);
}

TEST_F(DosPaths, NewNamesAndPatterns)
{
    // Want::Parent asks only that the directory exists. A missing last name is then no error:
    // exists is false and host holds the path with the name spelled as the caller gave it.
    ResolvedPath r = m_fs->resolve("C:\\DOCS\\new file.txt", DosFileSystem::Want::Parent);
    ASSERT_EQ(r.error, 0);
    EXPECT_FALSE(r.exists);
    EXPECT_EQ(r.host, m_root / "Docs" / "new file.txt");
    EXPECT_EQ(m_fs->resolve("C:\\NODIR\\new.txt", DosFileSystem::Want::Parent).error, kPathNotFound);

    std::string last;
    // Splits the path: the result is the directory to search and last receives the pattern
    // unresolved. Wildcards are allowed only in that last part, as the D*R case shows.
    r = m_fs->resolve_pattern("C:\\DOCS\\*.DOC", last);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.host, m_root / "Docs");
    EXPECT_EQ(last, "*.DOC");
    EXPECT_EQ(m_fs->resolve_pattern("C:\\NODIR\\*.*", last).error, kPathNotFound);
    EXPECT_EQ(m_fs->resolve_pattern("C:\\D*R\\FILE", last).error, kPathNotFound);
}

TEST_F(DosPaths, UnreadableDirectory)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    // With execute permission alone a directory can be passed through but not listed.
    // "Docs\letters" matches the host names exactly and needs no listing of Docs, while an alias
    // such as ANNUAL~1.DOC can only be found by reading one.
    fs::permissions(m_root / "Docs", fs::perms::owner_exec);
    // Passing through by the exact host name still works; anything needing the listing does not.
    EXPECT_EQ(m_fs->resolve("C:\\Docs\\letters\\THANKS.TXT").error, 0);
    EXPECT_EQ(m_fs->resolve("C:\\DOCS\\ANNUAL~1.DOC").error, kAccessDenied);
}

TEST_F(DosPaths, HostPathsToDosPaths)
{
    EXPECT_EQ(m_fs->to_dos(m_root / "Docs" / "annual report 2026.doc"), "D:\\ANNUAL~1.DOC"); // deepest root
    EXPECT_EQ(m_fs->to_dos(m_root / "Meeting notes from the planning week.txt"), "C:\\MEETIN~1.TXT");
    EXPECT_EQ(m_fs->to_dos(m_root), "C:\\");
    EXPECT_EQ(m_fs->to_dos("/"), std::nullopt); // no drive holds it

    // A deep host path of long names still has a short DOS path.
    fs::path deep = m_root;
    for (int i = 0; i < 12; ++i)
        deep /= "a rather long directory name " + std::to_string(i);
    fs::create_directories(deep);
    auto dos = m_fs->to_dos(deep);
    ASSERT_TRUE(dos);
    // Each of the 12 names shortens to at most 8 characters, so the path needs no more than 3 + 12
    // * 8 + 11 separators = 110.
    EXPECT_LE(dos->size(), kMaxDosPath);
    EXPECT_EQ(m_fs->resolve(*dos).host, deep);
    // One that no 127 characters can name has none.
    for (int i = 0; i < 12; ++i)
        deep /= "more " + std::to_string(i);
    fs::create_directories(deep);
    // Twelve further levels need at least a separator and one character each, 24 in all, which no
    // longer fits in 127 even with the shortest aliases.
    EXPECT_EQ(m_fs->to_dos(deep), std::nullopt);
}

TEST_F(DosPaths, ListingFollowsChangesOfTheDirectory)
{
    // The cached listing must not hide a file made right after it was read.
    EXPECT_EQ(m_fs->resolve("C:\\LATER.TXT").error, kFileNotFound);
    touch("later.txt");
    EXPECT_EQ(m_fs->resolve("C:\\LATER.TXT").error, 0);
    fs::remove(m_root / "later.txt");
    EXPECT_EQ(m_fs->resolve("C:\\LATER.TXT").error, kFileNotFound);
}

TEST(DriveMap, PrefixLinksAndOverrides)
{
    std::string tmpl = (fs::temp_directory_path() / "dos-drives-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path base = tmpl;
    fs::create_directories(base / "dosdevices");
    fs::create_directories(base / "drive_c");
    fs::create_directories(base / "other");
    // A relative link target counts from the directory holding the link, so ../drive_c leads to
    // base / "drive_c".
    fs::create_directory_symlink("../drive_c", base / "dosdevices" / "c:");
    fs::create_directory_symlink("/", base / "dosdevices" / "z:");
    fs::create_directory_symlink("../gone", base / "dosdevices" / "e:");

    Drives plain = Drives::load(base / "dosdevices", nullptr);
    EXPECT_EQ(plain.root(2), fs::canonical(base / "drive_c"));
    EXPECT_EQ(plain.root(25), fs::path("/"));
    // The target of e: does not exist, so the letter gets no root and is recorded as the one
    // problem.
    EXPECT_FALSE(plain.root(4));
    EXPECT_EQ(plain.problems().size(), 1u);

    // Entries are separated by semicolons; the letter may be in either case and may carry a colon.
    // C: is also set by a link, so it shows that the override wins.
    std::string env = "d=" + (base / "other").string() + ";C:=" + (base / "other").string() + ";X=" +
                      (base / "none").string() + ";junk";
    Drives over = Drives::load(base / "dosdevices", env.c_str());
    EXPECT_EQ(over.root(2), fs::canonical(base / "other"));
    EXPECT_EQ(over.root(3), fs::canonical(base / "other"));
    EXPECT_EQ(over.root(25), fs::path("/")); // letters not named stay
    EXPECT_FALSE(over.root(23));
    EXPECT_EQ(over.problems().size(), 3u); // e:, X= and junk
    // remove_all deletes symbolic links without following them, which matters here because z:
    // points at the host's root directory.
    fs::remove_all(base);
}
