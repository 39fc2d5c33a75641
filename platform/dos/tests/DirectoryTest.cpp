/*
 * Builds directory listings from lists of host names and checks which 8.3 DOS name each one gets
 * and which entry a name leads back to. Directory::from_names makes the listing. The tests then
 * read its entries as a whole, or ask lookup for a DOS or long name in any case and by_host_name
 * for the name as the host spells it. Each test makes its own listings and shares no state with
 * the others.
 */
#include "Directory.h"
#include "DosName.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

using namespace win16::dos;

// Keyed by host name, so two results compare equal whatever order the listings were built in.
static std::map<std::string, std::string> aliases(const std::vector<std::string>& names)
{
    std::map<std::string, std::string> out;
    auto dir = Directory::from_names(names);
    for (const auto& e : dir->entries())
        out[e.host_name] = e.dos_name;
    return out;
}

TEST(Aliases, ShortNamesInCapitalsLongNamesNumbered)
{
    // In byte order '-' comes before 'n', so longfile-two.txt gets ~1 although it is given after
    // longfilename.txt.
    auto a = aliases({"readme.txt", "longfilename.txt", "longfile-two.txt", "Makefile", "notes"});
    EXPECT_EQ(a["readme.txt"], "README.TXT");
    EXPECT_EQ(a["Makefile"], "MAKEFILE");
    EXPECT_EQ(a["notes"], "NOTES");
    // Numbered in the order of the host names.
    EXPECT_EQ(a["longfile-two.txt"], "LONGFI~1.TXT");
    EXPECT_EQ(a["longfilename.txt"], "LONGFI~2.TXT");
}

TEST(Aliases, StableForTheSameContentsWhateverTheOrder)
{
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("report for week " + std::to_string(i) + ".txt");
    // Case twins want the same DOS name, so here the input order could most easily decide which of
    // them keeps it.
    names.push_back("A.TXT");
    names.push_back("a.txt");
    auto first = aliases(names);
    // The fixed seed repeats the same shuffles on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(names.begin(), names.end(), rng);
        EXPECT_EQ(aliases(names), first);
    }
}

TEST(Aliases, NeverCollideWithRealNamesOrEachOther)
{
    // A real file already named like the first alias, a crowded stem and case twins.
    std::vector<std::string> names = {"LONGFI~1.TXT", "longfilename.txt", "longfilenames.txt", "README.TXT",
                                      "readme.txt",   "ReadMe.Txt"};
    for (int i = 0; i < 2000; ++i)
        names.push_back("longfile " + std::to_string(i) + ".txt");
    auto dir = Directory::from_names(names);
    std::set<std::string> seen;
    // The entry must be taken by reference: the lookups below compare its address with the pointer
    // they return.
    for (const auto& e : dir->entries()) {
        EXPECT_TRUE(is_short_name(e.dos_name) || e.dos_name.find('~') != std::string::npos) << e.dos_name;
        // Eight characters, a dot and three more make 12.
        EXPECT_LE(e.dos_name.size(), 12u);
        EXPECT_EQ(e.dos_name, to_upper_ascii(e.dos_name));
        EXPECT_TRUE(seen.insert(e.dos_name).second) << "duplicate " << e.dos_name;
        // Every name resolves back to its own entry, by its 8.3 name in any case.
        EXPECT_EQ(dir->lookup(e.dos_name), &e) << e.dos_name;
        std::string lower = e.dos_name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(dir->lookup(lower), &e) << lower;
    }
    EXPECT_EQ(dir->by_host_name("LONGFI~1.TXT")->dos_name, "LONGFI~1.TXT");
    // A space sorts before the letters, so this is the first of the names that need an alias.
    EXPECT_EQ(dir->by_host_name("longfile 0.txt")->dos_name, "LONGFI~2.TXT"); // ~1 is a real file
}

TEST(Aliases, CaseTwinsAreBothReachable)
{
    // Looking up a.txt finds A.TXT, though a host file is spelt exactly a.txt: the DOS name wins
    // over the host name.
    auto dir = Directory::from_names({"a.txt", "A.TXT", "Notes.TXT", "notes.txt"});
    // The capitals keep the plain name; the twin gets an alias.
    EXPECT_EQ(dir->lookup("a.txt")->host_name, "A.TXT");
    const auto* twin = dir->by_host_name("a.txt");
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->dos_name, "A~1.TXT");
    EXPECT_EQ(dir->lookup("A~1.TXT"), twin);
    EXPECT_EQ(dir->lookup("NOTES.TXT")->host_name, "Notes.TXT");
    EXPECT_EQ(dir->lookup("NOTES~1.TXT")->host_name, "notes.txt");
}

TEST(Aliases, LongNamesResolveWithoutRegardToCase)
{
    auto dir = Directory::from_names({"Meeting notes from the planning week.txt", "longfilename.txt"});
    EXPECT_EQ(dir->lookup("MEETING NOTES FROM THE PLANNING WEEK.TXT")->host_name,
              "Meeting notes from the planning week.txt");
    EXPECT_EQ(dir->lookup("longfilename.txt")->dos_name, "LONGFI~1.TXT");
    EXPECT_EQ(dir->lookup("nothing.txt"), nullptr);
}

TEST(Aliases, OneMoreFileDoesNotRenumberACrowdedStem)
{
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i)
        names.push_back("photo_" + std::to_string(1000 + i) + ".jpeg");
    auto before = aliases(names);
    names.push_back("photo_0999.jpeg"); // sorts first: takes ~1 and shifts ~1 to ~4 along
    auto after = aliases(names);
    // Numbering the stem straight through would change all 100 names here. The new file is not in
    // `before`, so it is not counted.
    int changed = 0;
    for (const auto& [host, dos] : before)
        changed += after[host] != dos;
    EXPECT_LE(changed, 5);
}
