/*
 * Runs tables of names through the rules for DOS names: matching a search pattern, telling whether
 * a name already fits 8.3, and making an alias for one that does not. An alias takes two steps:
 * alias_basis cuts the host name to a stem and an extension, and numbered_alias joins such a pair
 * with a number.
 */
#include "DosName.h"

#include <gtest/gtest.h>

using namespace win16::dos;

struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

// Stem and extension are matched as separate fields of eight and three characters. In R?ADME the ?
// takes the E of README, but against RADME it takes the A, and the pattern's A then meets D and
// fails.
TEST(DosPattern, MatchesAsTheDirectorySearchDoes)
{
    const MatchCase cases[] = {
        {"*.*", "README.TXT", true},
        {"*.*", "MAKEFILE", true}, // no extension still matches *.*
        {"*", "MAKEFILE", true},
        {"*", "README.TXT", false}, // * alone means no extension
        {"*.TXT", "readme.txt", true},
        {"*.TXT", "README.TX", false},
        {"*.T?T", "NOTES.TXT", true},
        {"*.TX?", "NOTES.TX", true},  // ? also matches no character at the end of a field
        {"*.T?T", "NOTES.TT", false},
        {"R?ADME.TXT", "README.TXT", true},
        {"R?ADME.TXT", "RADME.TXT", false}, // but not inside the field
        {"A?.TXT", "A.TXT", true},
        {"A*B.TXT", "AXXX.TXT", true}, // what follows * in a field is ignored
        {"???????.*", "LONGFI~1.TXT", false},
        {"????????.*", "LONGFI~1.TXT", true},
        {"LONGFI~1.TXT", "LONGFI~1.TXT", true},
        {"README", "README.TXT", false},
        {"*.", "MAKEFILE", true},
        {"*.", "A.B", false},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*.TXT", ".", false},
        {"*.TAR.GZ", "X.TAR", true}, // the first dot starts the extension, cut to three
    };
    for (const auto& c : cases)
        EXPECT_EQ(Pattern(c.pattern).matches(c.name), c.matches) << c.pattern << " vs " << c.name;
}

TEST(DosName, ShortNames)
{
    // A device name is refused even with an extension (nul.txt), but CONFIG.SYS merely begins like
    // one. Lower case passes, so a true answer does not mean that the name is in capitals.
    const std::pair<const char*, bool> cases[] = {
        {"README.TXT", true}, {"readme.txt", true}, {"A", true},          {"ABCDEFGH.IJK", true},
        {"ABCDEFGHI.TXT", false}, {"A.TEXT", false}, {"A.B.C", false},  {".bashrc", false},
        {"a b.txt", false},   {"a+b.txt", false},  {"file.", false},      {"CON", false},
        {"nul.txt", false},   {"CONFIG.SYS", true}, {"caf\xc3\xa9.txt", false}, {"~$A.DOC", true},
    };
    for (auto [name, expected] : cases)
        EXPECT_EQ(is_short_name(name), expected) << name;
}

TEST(DosName, AliasParts)
{
    struct Case {
        const char* host;
        const char* stem;
        const char* ext;
    };
    // The last dot starts the extension and earlier ones are dropped: a+b=c.tar.gz gives A_B_CTAR,
    // cut to the six characters A_B_CT, and GZ. Replacement goes by bytes, so the two-byte é
    // becomes two underscores.
    const Case cases[] = {
        {"longfilename.txt", "LONGFI", "TXT"},
        {"Meeting notes from the planning week.txt", "MEETIN", "TXT"},
        {".bashrc", "BASHRC", ""},
        {"a+b=c.tar.gz", "A_B_CT", "GZ"},
        {"x.html", "X", "HTM"},
        {"...", "_", ""},
        {"caf\xc3\xa9", "CAF__", ""},
    };
    for (const auto& c : cases) {
        AliasBasis b = alias_basis(c.host);
        EXPECT_EQ(b.stem, c.stem) << c.host;
        EXPECT_EQ(b.ext, c.ext) << c.host;
    }
    // The stem gives way to the number so that both fit in eight characters: ~12 takes three and
    // leaves five, LONGF. A short stem is not padded, and an empty extension brings no dot.
    EXPECT_EQ(numbered_alias({"LONGFI", "TXT"}, 1), "LONGFI~1.TXT");
    EXPECT_EQ(numbered_alias({"LONGFI", "TXT"}, 12), "LONGF~12.TXT");
    EXPECT_EQ(numbered_alias({"AB", ""}, 3), "AB~3");
}
