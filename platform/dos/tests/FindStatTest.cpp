/*
 * Creates real files on the host and checks what the DOS directory search, stat and OpenFile calls
 * report about them. Many tests go through find, which runs one search to its end and returns
 * copies of the results; tests about the state of a search pass a _find_t record to the calls
 * themselves. A record has to be filled by _dos_findfirst before _dos_findnext can continue it,
 * and 18 marks the end of the matches. The later tests change the directory behind the drive
 * layer's back, between searches or during one, and check that listings, aliases and opens still
 * agree with the host.
 */
#include "Directory.h"
#include "DriveFixture.h"
#include "dos.h"
#include "win16/file.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <thread>
#include <vector>

#define WIN16_DOSSTAT_NO_RENAME
#include "dosstat.h"

namespace fs = std::filesystem;

namespace {

std::string to_lower(std::string s)
{
    // std::tolower is defined only for values of unsigned char and EOF, so a negative char has to
    // be cast first.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A copy of one search result. The search reuses its _find_t for the next match, so results that
// must outlast the step are kept here.
struct Found {
    std::string name;
    unsigned attrib;
    long size;
};

class Find : public DosDrive {
protected:
    // Collects the matches in the order the search gives them. The code of _dos_findfirst goes to
    // first_error when the caller passes a pointer, which lets a test tell why a result is empty.
    std::vector<Found> find(const std::string& pattern, unsigned mask, unsigned* first_error = nullptr)
    {
        std::vector<Found> out;
        _find_t info;
        unsigned rc = _dos_findfirst(pattern.c_str(), mask, &info);
        if (first_error)
            *first_error = rc;
        while (rc == 0) {
            out.push_back({info.name, static_cast<unsigned char>(info.attrib), info.size});
            rc = _dos_findnext(&info);
        }
        // A search that found something must end with 18. With an empty result rc is compared with
        // itself, so the different error codes are left for the caller to check through
        // first_error.
        EXPECT_EQ(rc, out.empty() ? rc : 18u);
        return out;
    }
    std::vector<std::string> names(const std::vector<Found>& found)
    {
        std::vector<std::string> out;
        for (const auto& f : found)
            out.push_back(f.name);
        return out;
    }
};

} // namespace

TEST_F(Find, OrdinaryFilesInTheHostsOrder)
{
    write("readme.txt", "hello");
    write("Makefile", "all:");
    write("longfilename.txt", "123456789");
    write(".hidden", "h");
    write("sub/inner.txt", "i");
    ASSERT_EQ(mkfifo(host("pipe").c_str(), 0600), 0);
    fs::create_symlink("nothing-here", host("dangling.txt"));

    // The host's own order, with the names DOS shows.
    std::vector<std::string> expected;
    // readdir gives no promised order, so the expected list is built from a walk of the same
    // directory rather than written down. Entries outside the three named files, such as . and ..,
    // the pipe and the link, are passed over.
    DIR* d = opendir(m_dir.c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "readme.txt")
            expected.push_back("README.TXT");
        else if (n == "Makefile")
            expected.push_back("MAKEFILE");
        else if (n == "longfilename.txt")
            expected.push_back("LONGFI~1.TXT");
    }
    closedir(d);

    auto found = find(dos("*.*"), 0);
    EXPECT_EQ(names(found), expected); // no directory, dot-file, pipe or dangling link
    for (const auto& f : found) {
        EXPECT_EQ(f.attrib, unsigned(_A_ARCH)) << f.name;
        // The sizes follow from the text written above: "hello" is 5 bytes, "all:" is 4 and
        // "123456789" is 9.
        EXPECT_EQ(f.size, f.name == "README.TXT" ? 5 : f.name == "MAKEFILE" ? 4 : 9);
    }
    EXPECT_EQ(names(find(dos("*.TXT"), 0)).size(), 2u);
    // A pattern without a dot matches only names without an extension, so * gives MAKEFILE alone
    // while *.* also matched it together with the .TXT files.
    EXPECT_EQ(names(find(dos("*"), 0)), std::vector<std::string>{"MAKEFILE"});
    EXPECT_EQ(names(find(dos("longfilename.txt"), 0)), std::vector<std::string>{"LONGFI~1.TXT"});
}

// Mask bits widen a search instead of narrowing it: A.TXT is still returned when directories,
// hidden and system entries are asked for. A dot-file counts as hidden and a pipe as a system
// entry.
TEST_F(Find, AttributeMaskAddsDirectoriesHiddenAndSystemEntries)
{
    write("a.txt", "a");
    write(".profile", "p");
    write("sub/x", "x");
    ASSERT_EQ(mkfifo(host("pipe").c_str(), 0600), 0);
    auto all = find(dos("*.*"), _A_SUBDIR | _A_HIDDEN | _A_SYSTEM);
    std::map<std::string, unsigned> attrs;
    for (const auto& f : all)
        attrs[f.name] = f.attrib;
    // The six are ., .., A.TXT, PROFIL~1, SUB and PIPE.
    ASSERT_EQ(all.size(), 6u) << ::testing::PrintToString(names(all));
    // . and .. come first below a drive's root.
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[1].name, "..");
    EXPECT_EQ(attrs["SUB"], unsigned(_A_SUBDIR));
    EXPECT_EQ(attrs["PROFIL~1"], unsigned(_A_HIDDEN | _A_ARCH));
    EXPECT_EQ(attrs["PIPE"], unsigned(_A_SYSTEM));
    EXPECT_EQ(names(find(dos("*.*"), _A_SUBDIR)).size(), 4u); // ., .., A.TXT, SUB

    // The root of a drive has no . and ..
    for (const auto& f : find("C:\\*.*", _A_SUBDIR))
        EXPECT_NE(f.name.front(), '.');
}

// A file its owner cannot write carries _A_RDONLY, but unlike hidden or system entries it is found
// with a mask of 0.
TEST_F(Find, ReadOnlyFilesStayInOrdinarySearches)
{
    write("locked.txt", "l");
    fs::permissions(host("locked.txt"), fs::perms::owner_read);
    auto found = find(dos("*.*"), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].attrib, unsigned(_A_RDONLY | _A_ARCH));
}

// Separates the two ways to find nothing: 18 when the directory exists but has no match, 3 when
// the path to it fails through a missing directory, a missing drive or a file used as a directory.
// For an empty pattern only some error is required.
TEST_F(Find, Errors)
{
    write("a.txt", "a");
    unsigned rc = 0;
    EXPECT_TRUE(find(dos("*.DOC"), 0, &rc).empty());
    EXPECT_EQ(rc, 18u);
    EXPECT_TRUE(find(dos("NOWHERE\\*.*"), 0, &rc).empty());
    EXPECT_EQ(rc, 3u);
    EXPECT_TRUE(find("Q:\\*.*", 0, &rc).empty());
    EXPECT_EQ(rc, 3u);
    EXPECT_TRUE(find("", 0, &rc).empty());
    EXPECT_NE(rc, 0u);
    EXPECT_TRUE(find(dos("A.TXT\\*.*"), 0, &rc).empty());
    EXPECT_EQ(rc, 3u);

    // A search that ended stays ended; a record never started finds nothing.
    _find_t info;
    // a.txt is the only file, so the first step takes the sole match and both later steps must
    // report the end.
    ASSERT_EQ(_dos_findfirst(dos("*.*").c_str(), 0, &info), 0u);
    EXPECT_EQ(_dos_findnext(&info), 18u);
    EXPECT_EQ(_dos_findnext(&info), 18u);
    _find_t blank{};
    EXPECT_EQ(_dos_findnext(&blank), 18u);
}

TEST_F(Find, ACopiedRecordGoesOnWithTheSearch)
{
    write("a.txt", "a");
    write("b.txt", "b");
    _find_t info;
    ASSERT_EQ(_dos_findfirst(dos("*.TXT").c_str(), 0, &info), 0u);
    std::string first = info.name;
    // The record can be copied as plain data and the search continued from the copy. With two
    // files, the copy must give the other name and then 18, neither repeating the first nor losing
    // its place.
    _find_t copy = info;
    ASSERT_EQ(_dos_findnext(&copy), 0u);
    EXPECT_NE(std::string(copy.name), first);
    EXPECT_EQ(_dos_findnext(&copy), 18u);
}

TEST_F(Find, ALargeDirectoryGivesEveryEntryOnce)
{
    std::map<std::string, long> expected;
    // Every third name is long and needs an alias, while names such as file1.txt already fit 8.3.
    // Sizes run from 0 to 16 in turn, so i = 20 writes 3 bytes, and empty files are included.
    for (int i = 0; i < 700; ++i) {
        std::string name = i % 3 ? "file" + std::to_string(i) + ".txt" : "long name number " + std::to_string(i) + ".txt";
        write(name, std::string(static_cast<size_t>(i % 17), 'x'));
        expected[name] = i % 17;
    }
    std::map<std::string, long> sizes_by_dos;
    // emplace reports false when the key is already there, so an entry listed twice, or two files
    // sharing one alias, fails here. The size check below then shows that none of the 700 is
    // missing.
    for (const auto& f : find(dos("*.*"), 0))
        EXPECT_TRUE(sizes_by_dos.emplace(f.name, f.size).second) << "twice: " << f.name;
    ASSERT_EQ(sizes_by_dos.size(), expected.size());
    // The two loops stat each file by its long host name and by the name the search gave, so both
    // ways in must lead to a file of the expected size.
    for (const auto& [host_name, size] : expected) {
        struct win16_stat st {};
        ASSERT_EQ(win16_stat(dos(host_name).c_str(), &st), 0) << host_name;
        EXPECT_EQ(long{st.st_size}, size) << host_name;
    }
    for (const auto& [dos_name, size] : sizes_by_dos) {
        struct win16_stat st {};
        ASSERT_EQ(win16_stat(dos(dos_name).c_str(), &st), 0) << dos_name;
        EXPECT_EQ(long{st.st_size}, size) << dos_name;
    }
}

TEST_F(Find, AFileRemovedDuringASlowWalkIsNotGiven)
{
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        write(name, "x");
    _find_t info;
    ASSERT_EQ(_dos_findfirst(dos("*.TXT").c_str(), 0, &info), 0u);
    std::string first = info.name;
    // Which file comes first depends on the host, so the one already returned is kept and the
    // other two are removed. The search gives upper-case names, hence to_lower before comparing.
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        if (to_lower(first) != name)
            fs::remove(host(name));
    // A walk like the server's, one file now and then: what has gone since is not given.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(_dos_findnext(&info), 18u) << info.name;
}

TEST_F(Find, AbandonedSearchesDoNotPileUp)
{
    write("a.txt", "a");
    write("b.txt", "b");
    // Far more abandoned searches than the table holds: the newest ones still work.
    std::vector<_find_t> records(500);
    for (auto& r : records)
        ASSERT_EQ(_dos_findfirst(dos("*.TXT").c_str(), 0, &r), 0u);
    // Two files match, so the last record has exactly one more match to give before it ends.
    EXPECT_EQ(_dos_findnext(&records.back()), 0u);
    EXPECT_EQ(_dos_findnext(&records.back()), 18u);
}

TEST_F(DosDrive, StatRecord)
{
    write("notes.txt", std::string(812, 'n'));
    write("docs/x.txt", "x");
    struct win16_stat st {};
    ASSERT_EQ(win16_stat(dos("NOTES.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT_DOS, S_IFREG);
    // Brace initialisation refuses a narrowing conversion, so this line also fails to compile if
    // the field is wider than 32 bits. The same holds for the other braced fields.
    EXPECT_EQ(int32_t{st.st_size}, 812);
    EXPECT_EQ(int{st.st_dev}, 2); // C:
    struct ::stat host_st {};
    ::stat(host("notes.txt").c_str(), &host_st);
    EXPECT_EQ(uint32_t{st.st_mtime}, static_cast<uint32_t>(host_st.st_mtim.tv_sec));

    const std::pair<std::string, bool> directories[] = {
        {dos("DOCS"), true}, {"C:", true}, {"C:\\", true}, {"\\", true}, {"C:/", true}, {dos("docs\\."), true},
        {dos("DOCS\\"), false}, // a separator behind a name
        {dos("NOWHERE"), false}, {dos("*.TXT"), false}, {"", false}, {"Q:\\", false},
    };
    for (const auto& [path, ok] : directories) {
        // Cleared for each path, so that ENOENT left by an earlier failure cannot satisfy the
        // check below.
        errno = 0;
        struct win16_stat d {};
        int rc = win16_stat(path.c_str(), &d);
        EXPECT_EQ(rc, ok ? 0 : -1) << path;
        if (ok) {
            EXPECT_EQ(d.st_mode & S_IFMT_DOS, S_IFDIR) << path;
        } else {
            EXPECT_EQ(errno, ENOENT) << path;
        }
    }
    errno = 0;
    // With its 3 leading characters this path has 133, above the 127 a DOS path may have.
    EXPECT_EQ(win16_stat(("C:\\" + std::string(130, 'A')).c_str(), &st), -1);
    EXPECT_NE(errno, 0);
}

TEST_F(Find, ChangesBetweenPassesAndDuringOneAreSeen)
{
    write("a.txt", "a");
    write("b.txt", "b");
    write("gone.txt", "g");
    // Opens a file by its DOS name and returns up to 16 bytes of its text. A failed open gives an
    // empty string and puts the DOS error in *error, which is 0 after a successful open.
    auto open_text = [&](const std::string& name, unsigned* error) {
        OFSTRUCT of{};
        HFILE h = OpenFile(dos(name).c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
        *error = h == HFILE_ERROR ? of.nErrCode : 0;
        std::string text(16, '\0');
        if (h != HFILE_ERROR) {
            text.resize(_lread(h, text.data(), 16));
            _lclose(h);
        }
        return h == HFILE_ERROR ? std::string() : text;
    };
    unsigned error = 0;
    EXPECT_EQ(names(find(dos("*.TXT"), 0)).size(), 3u);

    // Between passes: a file created, one removed, one renamed.
    write("c.txt", "c");
    fs::remove(host("a.txt"));
    fs::rename(host("b.txt"), host("d.txt"));
    // The host may list the files in any order, so the names are sorted before they are compared.
    auto second = names(find(dos("*.TXT"), 0));
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<std::string>{"C.TXT", "D.TXT", "GONE.TXT"}));
    EXPECT_EQ(open_text("B.TXT", &error), "");
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(open_text("D.TXT", &error), "b");

    // During a pass, while the search's listing answers for its names: what changed since it
    // began is still seen by the opens.
    _find_t info;
    // The search stays open through all the changes and opens below; it is closed only at the end
    // of the test.
    ASSERT_EQ(_dos_findfirst(dos("*.TXT").c_str(), 0, &info), 0u);
    fs::remove(host("gone.txt"));
    fs::rename(host("c.txt"), host("e.txt"));
    write("new.txt", "n");
    write("d.txt", "replaced");
    EXPECT_EQ(open_text("GONE.TXT", &error), "");
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(open_text("C.TXT", &error), "");
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(open_text("E.TXT", &error), "c");
    EXPECT_EQ(open_text("NEW.TXT", &error), "n");
    EXPECT_EQ(open_text("D.TXT", &error), "replaced");
    struct win16_stat st {};
    EXPECT_EQ(win16_stat(dos("GONE.TXT").c_str(), &st), -1);
    EXPECT_EQ(win16_stat(dos("NEW.TXT").c_str(), &st), 0);
    _dos_findclose(&info);
}

TEST_F(Find, AnAliasSeenOnceKeepsNamingItsFile)
{
    const std::vector<std::string> first = {"one", "two", "three", "four", "five", "six"};
    for (const auto& n : first)
        write("long name " + n + ".txt", n);
    // Lists the directory and reads each file through its alias. The buffer starts zeroed and at
    // most 15 bytes are read, so the text stays terminated, and a failed open shows up as empty
    // text.
    auto listed = [&] {
        std::map<std::string, std::string> alias_to_text; // as the aliases open now
        for (const auto& f : find(dos("*.TXT"), 0)) {
            OFSTRUCT of{};
            HFILE h = OpenFile(dos(f.name).c_str(), &of, OF_READ);
            char buf[16] = {};
            if (h != HFILE_ERROR) {
                _lread(h, buf, sizeof buf - 1);
                _lclose(h);
            }
            alias_to_text[f.name] = buf;
        }
        return alias_to_text;
    };
    auto before = listed();
    // A directory's first aliases are those its names alone give.
    std::vector<std::string> hosts;
    for (const auto& n : first)
        hosts.push_back("long name " + n + ".txt");
    auto by_names = win16::dos::Directory::from_names(hosts);
    // Cuts the distinguishing word out of the host name: "long name " takes 10 characters and
    // ".txt" 4, so "long name six.txt" with 17 leaves 3, "six".
    for (const auto& e : by_names->entries())
        EXPECT_EQ(before[e.dos_name], e.host_name.substr(10, e.host_name.size() - 14)) << e.dos_name;
    // In sorted order the words are five, four, one, six, three, two, which puts six fourth.
    EXPECT_EQ(before["LONGNA~4.TXT"], "six");

    // One more name that sorts among them: every alias handed out still opens its own file, and
    // the new one gets an alias of its own.
    write("long name seven.txt", "seven");
    auto after = listed();
    // The map is keyed by alias, so two files given the same alias would leave fewer than seven
    // entries.
    ASSERT_EQ(after.size(), 7u);
    for (const auto& [alias, text] : before)
        EXPECT_EQ(after[alias], text) << alias;
    std::string seven;
    for (const auto& [alias, text] : after)
        if (text == "seven")
            seven = alias;
    EXPECT_FALSE(seven.empty());
    // "seven" sorts before "six", so numbering the names afresh would hand it LONGNA~4 and move
    // six to another alias.
    EXPECT_EQ(before.count(seven), 0u) << seven;

    // Another program of the desktop, which never saw the directory before, agrees.
    auto holder = std::make_unique<win16::testing::Child>(win16::testing::program("dos_share_holder"),
                                                          std::vector<std::string>{dos("LONGNA~4.TXT"),
                                                                                   std::to_string(OF_READ | OF_SHARE_EXCLUSIVE)});
    ASSERT_TRUE(holder->wait_for_output("\n", std::chrono::seconds(10))) << holder->err();
    EXPECT_NE(holder->out().find("open"), std::string::npos) << holder->out();
    OFSTRUCT of{};
    // The child holds LONGNA~4.TXT exclusively, and this process asks for the long name of six.
    // Error 32, a sharing violation, shows that both processes take the alias for the same file;
    // had the child numbered the names afresh, this open would not collide.
    EXPECT_EQ(OpenFile(dos("long name six.txt").c_str(), &of, OF_READ), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, 32u);
    holder->close_stdin();
    EXPECT_EQ(holder->wait(std::chrono::seconds(10)).exit_code, 0);

    // Once its file is gone, an alias may be given again.
    fs::remove(host("long name six.txt"));
    write("long name sixty.txt", "sixty");
    // Six first files, plus seven and sixty, less the removed six, make seven, each under its own
    // alias.
    EXPECT_EQ(listed().size(), 7u);
}
