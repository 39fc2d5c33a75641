/*
 * Exercises the INI reader, then the making, reopening and refusal of prefixes on a real file
 * system. Each prefix test builds its tree under a temporary directory and checks the result
 * through modes, links and exception text. The refusal tests are table driven: a case holds a
 * function that spoils one detail of a good prefix, and the shared body then opens that prefix a
 * second time. Since the changes are real chmod and chown calls, some cases run only as root.
 * Runtime directories are removed explicitly by the tests.
 */
#include "win16/core/IniFile.h"
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(IniFile, SectionsAndKeysIgnoreCaseAndKeepRepeatedKeys)
{
    // The input mixes a comment, a line without an equals sign and spaces around one. The section
    // is written 386enh here and 386Enh in the lookups, and 0x400 must be read as hexadecimal,
    // giving 1024.
    auto ini = win16::IniFile::parse("[Boot]\r\nMode = standard\r\n; comment\r\n[386enh]\r\ndevice=a.386\r\nDEVICE=pgroot.386\r\nMemoryKB=0x400\r\nbad line\r\n");
    EXPECT_EQ(ini.get("boot", "MODE").value_or(""), "standard");
    EXPECT_EQ(ini.get_all("386Enh", "device"), (std::vector<std::string>{"a.386", "pgroot.386"}));
    EXPECT_EQ(ini.get_int("386Enh", "memorykb", 1), 1024);
    EXPECT_EQ(ini.get_int("386Enh", "missing", 7), 7);
    // The key device exists, but only under 386enh, so a lookup must not fall through to another
    // section.
    EXPECT_FALSE(ini.get("boot", "device"));
}

TEST(Prefix, FirstUseMakesSystemIniDriveMapAndPrivateRuntimeDir)
{
    win16::testing::TempPrefix temp;
    win16::Prefix prefix(temp.path() / "p");
    auto ini = prefix.system();
    EXPECT_EQ(ini.get_all("386Enh", "device"), (std::vector<std::string>{"pgroot.386"}));
    EXPECT_EQ(ini.get_int("386Enh", "MemoryKB", 0), 16384);
    EXPECT_EQ(ini.get("boot", "mode").value_or(""), "enhanced");
    // Both sides go through canonical, so the test does not care whether the drive link is stored
    // as a relative or an absolute path.
    EXPECT_EQ(fs::canonical(prefix.dosdevices() / "c:"), fs::canonical(prefix.root() / "drive_c"));
    EXPECT_EQ(fs::canonical(prefix.dosdevices() / "z:"), fs::path("/"));

    struct stat st {};
    ASSERT_EQ(stat(prefix.runtime_dir().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second look at the same prefix keeps what the user changed and finds the same runtime dir.
    temp.write_file(prefix.system_ini(), "[boot]\nmode=standard\n");
    win16::Prefix again(temp.path() / "p");
    EXPECT_EQ(again.system().get("boot", "mode").value_or(""), "standard");
    EXPECT_EQ(again.runtime_dir(), prefix.runtime_dir());
    win16::Prefix other(temp.path() / "q");
    EXPECT_NE(other.runtime_dir(), prefix.runtime_dir());
    // The static function must give the same path as an object does, because cleanup elsewhere
    // relies on it when no Prefix could be built.
    EXPECT_EQ(win16::Prefix::runtime_dir_for(temp.path() / "q"), other.runtime_dir());
    fs::remove_all(prefix.runtime_dir());
    fs::remove_all(other.runtime_dir());
}

namespace {

constexpr uid_t kOtherUser = 65534; // nobody: a scratch owner for what another user would make

// A prefix that was good, and what happens to it; `needs_root` where only root can give a file
// away (chown) and the case cannot be made otherwise.
struct TrustCase {
    const char* name;
    // Also set where the outcome depends on root being the owner: ParentStickyOfRoot gives nothing
    // away, but its parent belongs to root only when the test itself runs as root.
    bool needs_root;
    // A plain function pointer, so the lambdas in the table cannot capture and get both paths as
    // arguments. A failed ASSERT inside one returns from that lambda only.
    void (*spoil)(const fs::path& parent, const fs::path& prefix);
    const char* refused_for; // nullptr: the prefix stays usable
};

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next step of a case runs.
void write(const fs::path& file, const char* text) { std::ofstream(file) << text; }

const TrustCase kTrustCases[] = {
    {"SystemIniLinkToOwnFile", false,
     [](const fs::path&, const fs::path& p) {
         write(p / "real.ini", "[boot]\n");
         // The old file has to go first, since creating a symbolic link fails when the name is
         // taken.
         fs::remove(p / "SYSTEM.INI");
         fs::create_symlink(p / "real.ini", p / "SYSTEM.INI");
     },
     "SYSTEM.INI is a symbolic link"},
    {"SystemIniLinkToAnotherUsersFile", true,
     [](const fs::path& parent, const fs::path& p) {
         write(parent / "theirs.ini", "[Network]\nX.Options=-oProxyCommand=touch /tmp/owned\n");
         ASSERT_EQ(chown((parent / "theirs.ini").c_str(), kOtherUser, kOtherUser), 0);
         fs::remove(p / "SYSTEM.INI");
         fs::create_symlink(parent / "theirs.ini", p / "SYSTEM.INI");
     },
     "SYSTEM.INI is a symbolic link"},
    {"SystemIniOfAnotherUser", true,
     [](const fs::path&, const fs::path& p) { ASSERT_EQ(chown((p / "SYSTEM.INI").c_str(), kOtherUser, -1), 0); },
     "SYSTEM.INI belongs to another user"},
    {"SystemIniWritableByAll", false,
     [](const fs::path&, const fs::path& p) { ASSERT_EQ(chmod((p / "SYSTEM.INI").c_str(), 0666), 0); },
     "SYSTEM.INI can be changed by other users (mode 0666)"},
    {"SystemIniWritableByAnotherGroup", true,
     [](const fs::path&, const fs::path& p) {
         // An owner of -1 leaves the owner as it is. Only the group changes, so the refusal must
         // come from the group write bit in 0664 and not from ownership.
         ASSERT_EQ(chown((p / "SYSTEM.INI").c_str(), -1, kOtherUser), 0);
         ASSERT_EQ(chmod((p / "SYSTEM.INI").c_str(), 0664), 0);
     },
     "SYSTEM.INI can be changed by other users (mode 0664)"},
    {"SystemIniAFifo", false,
     [](const fs::path&, const fs::path& p) {
         fs::remove(p / "SYSTEM.INI");
         // An ordinary blocking open of a FIFO for reading waits for a writer, and none ever comes
         // here, so the refusal has to arrive without such a wait.
         ASSERT_EQ(mkfifo((p / "SYSTEM.INI").c_str(), 0600), 0);
     },
     "SYSTEM.INI is not a regular file"},
    {"PrefixWritableByAll", false, [](const fs::path&, const fs::path& p) { ASSERT_EQ(chmod(p.c_str(), 0777), 0); },
     "p can be changed by other users (mode 0777)"},
    {"PrefixOfAnotherUser", true,
     [](const fs::path&, const fs::path& p) { ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0); },
     "p belongs to another user"},
    {"ParentWritableByAll", false,
     [](const fs::path& parent, const fs::path&) { ASSERT_EQ(chmod(parent.c_str(), 0777), 0); },
     "parent can be changed by other users (mode 0777)"},
    {"ParentWritableByAnotherGroup", true,
     [](const fs::path& parent, const fs::path&) {
         ASSERT_EQ(chown(parent.c_str(), -1, kOtherUser), 0);
         ASSERT_EQ(chmod(parent.c_str(), 0775), 0);
     },
     "parent can be changed by other users (mode 0775)"},
    {"ParentOfAnotherUser", true,
     [](const fs::path& parent, const fs::path&) { ASSERT_EQ(chown(parent.c_str(), kOtherUser, kOtherUser), 0); },
     "parent belongs to another user"},
    {"DriveMapALink", false,
     [](const fs::path& parent, const fs::path& p) {
         // Moving the directory keeps its drive links intact, so the link put in its place is the
         // only thing that differs from a good prefix.
         fs::rename(p / "dosdevices", parent / "elsewhere");
         fs::create_directory_symlink(parent / "elsewhere", p / "dosdevices");
     },
     "dosdevices is a symbolic link"},
    {"DriveMapWritableByAll", false,
     [](const fs::path&, const fs::path& p) { ASSERT_EQ(chmod((p / "dosdevices").c_str(), 01777), 0); },
     "dosdevices can be changed by other users (mode 1777)"},
    {"DriveLinkOfAnotherUser", true,
     [](const fs::path&, const fs::path& p) {
         fs::create_directory_symlink("/srv", p / "dosdevices" / "d:");
         // lchown changes the link itself, where chown would follow it and change the owner of
         // /srv.
         ASSERT_EQ(lchown((p / "dosdevices" / "d:").c_str(), kOtherUser, kOtherUser), 0);
     },
     "d: belongs to another user"},
    // What stays usable: a drive is a link to a host directory by design, whoever owns that
    // directory; and a directory of root's that all may write but none may rename in (/tmp).
    {"DriveLinkToAnotherUsersDirectory", true,
     [](const fs::path& parent, const fs::path& p) {
         fs::create_directory(parent / "shared");
         ASSERT_EQ(chown((parent / "shared").c_str(), kOtherUser, kOtherUser), 0);
         // The reverse of DriveLinkOfAnotherUser: the link stays the test user's own and only its
         // target belongs to someone else.
         fs::create_directory_symlink(parent / "shared", p / "dosdevices" / "d:");
     },
     nullptr},
    {"ParentStickyOfRoot", true,
     [](const fs::path& parent, const fs::path&) { ASSERT_EQ(chmod(parent.c_str(), 01777), 0); }, nullptr},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class PrefixTrust : public ::testing::TestWithParam<TrustCase> {};

} // namespace

TEST_P(PrefixTrust, RefusesWhatAnotherUserCouldHaveWritten)
{
    const TrustCase& c = GetParam();
    if (c.needs_root && getuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    win16::testing::TempPrefix temp;
    fs::path parent = temp.path() / "parent";
    fs::create_directory(parent);
    // create_directory is subject to the umask: with 002 the parent would come out as 0775.
    // Setting 0755 outright gives each case the same start.
    ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
    fs::path root = parent / "p";
    std::optional<win16::Prefix> good;
    // Built before the spoiling and kept alive, so it can later play the program that was already
    // running when the files changed.
    ASSERT_NO_THROW(good.emplace(root));
    c.spoil(parent, root);
    // Stops here if a spoil step failed, as the prefix would then not be in the state the case
    // describes.
    ASSERT_FALSE(HasFatalFailure());

    std::string refusal;
    try {
        win16::Prefix again(root);
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    if (!c.refused_for) {
        EXPECT_EQ(refusal, "");
        // An accepted prefix must also stay readable through the object made earlier, not just
        // open anew.
        EXPECT_NO_THROW(good->system());
    } else {
        EXPECT_NE(refusal.find(c.refused_for), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("the prefix " + fs::canonical(root).string() + " is refused"), std::string::npos)
            << refusal;
        // A program already running reads SYSTEM.INI anew each time: a file that went bad is refused.
        if (std::string(c.name).rfind("SystemIni", 0) == 0) {
            // Only names starting with SystemIni get here, so renaming a case can silently drop
            // this check.
            EXPECT_THROW(good->system(), std::runtime_error);
        }
    }
    // Give everything back so that the fixture can clean up.
    chmod(parent.c_str(), 0755);
    std::error_code ec;
    // The error_code overload keeps a failed or needless removal from throwing out of the test.
    fs::remove_all(win16::Prefix::runtime_dir_for(root), ec);
}

// The case name becomes the last part of the test name, as in
// Cases/PrefixTrust.RefusesWhatAnotherUserCouldHaveWritten/SystemIniAFifo, so it must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, PrefixTrust, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Prefix, IsNotMadeInADirectoryOthersCanChange)
{
    win16::testing::TempPrefix temp;
    fs::path open_dir = temp.path() / "open";
    fs::create_directory(open_dir);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    std::string refusal;
    try {
        // Neither deep nor p exists, so the check has to reach up to the nearest existing
        // directory, open, before anything is created.
        win16::Prefix made(open_dir / "deep" / "p");
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    EXPECT_NE(refusal.find("cannot make the prefix"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("can be changed by other users (mode 0777)"), std::string::npos) << refusal;
    EXPECT_FALSE(fs::exists(open_dir / "deep")) << "something was made there before the refusal";

    // The fixtures' own case: a private directory from mkdtemp in /tmp.
    fs::path in_tmp = fs::temp_directory_path() / ("win16-prefix-" + std::to_string(getpid()));
    // Nothing has created in_tmp, so the constructor makes both levels itself; the process id in
    // the name keeps parallel runs apart.
    EXPECT_NO_THROW(win16::Prefix(in_tmp / "p"));
    std::error_code ec;
    fs::remove_all(win16::Prefix::runtime_dir_for(in_tmp / "p"), ec);
    fs::remove_all(in_tmp, ec);
}
