// dosdir: lists what the DOS directory search gives for a pattern, the way the programs of the
// desktop see the drives, and translates between DOS and host paths.
#include "DosFileSystem.h"
#include "dos.h"
#include "win16/file.h"
#include "win16/cli/StandardOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

using namespace win16::dos;

namespace {

// Goes to stdout for -h and --help; a bad command line gets its own message and a pointer to
// --help on stderr instead. main parses the options by hand, so a new option needs a branch there
// as well as a line here.
const char kUsage[] =
    "usage: dosdir [-a] [--attr LETTERS] [-b] [PATTERN...]\n"
    "       dosdir --resolve DOSPATH...\n"
    "       dosdir --dos HOSTPATH...\n"
    "       dosdir --drives\n"
    "\n"
    "Lists the entries that the DOS directory search (_dos_findfirst and _dos_findnext) gives for\n"
    "each PATTERN, a DOS path whose last name may hold * and ? (default: *.* in C:\\). A pattern\n"
    "that names a directory or a drive lists what is in it. Each line shows the 8.3 name, the size\n"
    "(or <DIR>), the date and time of the last change and the attributes (R read-only, H hidden,\n"
    "S system, D directory, A archive).\n"
    "\n"
    "  -a, --all         also list directories, hidden and system entries (mask HSD)\n"
    "  --attr LETTERS    the search's attribute mask as letters of HSD (or a number); the default,\n"
    "                    none, lists ordinary files only\n"
    "  -b, --bare        names only, one a line\n"
    "  --resolve         print the host path that each DOS path names\n"
    "  --dos             print the DOS path of each host path\n"
    "  --drives          list the drive letters and their host directories\n"
    "  -h, --help        show this text\n"
    "  --version         the version of the build\n"
    "\n"
    "The drives come from the prefix's dosdevices/ links (WIN16_PREFIX, by default ~/.win16) and\n"
    "WIN16_DRIVES=\"C=/path;D=/other\". Exit status: 0 when every pattern or path was found, 1 when\n"
    "one was not, 2 for a bad command line.\n";

// Takes the DOS error numbers that the search and resolve() report. A number without a case still
// gets a text, and the callers print the number beside it, so it is not lost.
const char* error_text(unsigned code)
{
    switch (code) {
    case 2:
        return "File not found";
    case 3:
        return "Path not found";
    case 4:
        return "Too many open files";
    case 5:
        return "Access denied";
    case 12:
        return "Invalid access";
    case 18:
        return "No more files";
    case 32:
        return "Sharing violation";
    default:
        return "Undefined error";
    }
}

// Returns the status instead of exiting, so main can write "return usage_error(...)". The 2 keeps
// a bad command line apart from the 1 of a pattern or path that was not found.
int usage_error(const std::string& message)
{
    std::fprintf(stderr, "dosdir: %s\n%s", message.c_str(), "Try 'dosdir --help'.\n");
    return 2;
}

// Each attribute has a fixed place and a dot stands for a clear bit, so the column lines up: a
// read-only file with the archive bit gives "R...A".
std::string attribute_letters(unsigned a)
{
    std::string out = ".....";
    if (a & _A_RDONLY)
        out[0] = 'R';
    if (a & _A_HIDDEN)
        out[1] = 'H';
    if (a & _A_SYSTEM)
        out[2] = 'S';
    if (a & _A_SUBDIR)
        out[3] = 'D';
    if (a & _A_ARCH)
        out[4] = 'A';
    return out;
}

// When this returns false, mask may already hold the bits of the letters before the bad one, so
// the caller must drop it. main parses into a variable of its own for that reason.
bool parse_mask(std::string_view text, unsigned& mask)
{
    mask = 0;
    if (text.empty())
        return false;
    // Text of digits alone is a decimal mask: "22" is 16 + 4 + 2, the same as "HSD". A number too
    // large for unsigned long comes back from strtoul as the largest value, so the limit below
    // refuses that too.
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned long v = std::strtoul(std::string(text).c_str(), nullptr, 10);
        if (v > 0x3F)
            return false;
        mask = static_cast<unsigned>(v);
        return true;
    }
    for (char c : text) {
        switch (c) {
        case 'h': case 'H': mask |= _A_HIDDEN; break;
        case 's': case 'S': mask |= _A_SYSTEM; break;
        case 'd': case 'D': mask |= _A_SUBDIR; break;
        case 'r': case 'R': mask |= _A_RDONLY; break;
        case 'a': case 'A': mask |= _A_ARCH; break;
        default: return false;
        }
    }
    return true;
}

// A pattern that names a directory or a drive means everything in it.
std::string full_pattern(const std::string& pattern)
{
    if (pattern.empty())
        return "*.*";
    char last = pattern.back();
    // These endings already name a directory or a drive, so no look at the disk is needed: "C:\"
    // becomes "C:\*.*".
    if (last == '\\' || last == '/' || last == ':')
        return pattern + "*.*";
    // A name without wildcards may be a file or a directory, and the host's stat decides. One that
    // does not resolve stays as given, so the search itself reports the error.
    if (pattern.find_first_of("*?") == std::string::npos) {
        ResolvedPath r = DosFileSystem::current().resolve(pattern);
        struct stat st {};
        if (!r.error && ::stat(r.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return pattern + (pattern.find('/') != std::string::npos && pattern.find('\\') == std::string::npos ? "/" : "\\") + "*.*";
    }
    return pattern;
}

// Returns 0 when the first search call succeeds and 1 otherwise. main combines these values into
// its exit status.
int list(const std::string& given, unsigned mask, bool bare)
{
    std::string pattern = full_pattern(given);
    _find_t info;
    // A successful call has already filled info with the first match, which is why the loop below
    // prints before it calls _dos_findnext.
    unsigned rc = _dos_findfirst(pattern.c_str(), mask, &info);
    if (rc != 0) {
        // Error 18 from the first call means that nothing matched, so it gets its own wording
        // instead of "No more files".
        std::fprintf(stderr, "dosdir: %s: %s (DOS error %u)\n", pattern.c_str(),
                     rc == 18 ? "no entry matches" : error_text(rc), rc);
        return 1;
    }
    unsigned long files = 0, dirs = 0;
    unsigned long long bytes = 0;
    do {
        if (bare) {
            std::printf("%s\n", info.name);
        } else {
            // DOS packs the date as year since 1980, month and day in 7, 4 and 5 bits, and the
            // time as hour, minute and seconds in 5, 6 and 5. A date of 0x5A21 gives 45, 1 and 1,
            // printed as 2025-01-01. The seconds are left out.
            unsigned d = info.wr_date, t = info.wr_time;
            char size[24];
            if (info.attrib & _A_SUBDIR)
                std::snprintf(size, sizeof size, "%s", "<DIR>");
            else
                std::snprintf(size, sizeof size, "%ld", info.size);
            // The attribute byte goes through unsigned char so that a set high bit is not extended
            // into the wider mask.
            std::printf("%-12s %12s  %04u-%02u-%02u %02u:%02u  %s\n", info.name, size, 1980 + (d >> 9), (d >> 5) & 15,
                        d & 31, t >> 11, (t >> 5) & 63, attribute_letters(static_cast<unsigned char>(info.attrib)).c_str());
        }
        // Directories are counted apart and add nothing to the byte total.
        if (info.attrib & _A_SUBDIR) {
            ++dirs;
        } else {
            ++files;
            bytes += static_cast<unsigned long>(info.size);
        }
    } while (_dos_findnext(&info) == 0);
    if (!bare)
        std::printf("%lu file(s) %llu bytes, %lu dir(s) in %s\n", files, bytes, dirs, pattern.c_str());
    return 0;
}

// The host path goes to stdout and an error to stderr, so a script can capture the result alone.
int resolve(const std::string& path)
{
    ResolvedPath r = DosFileSystem::current().resolve(path);
    if (r.error) {
        std::fprintf(stderr, "dosdir: %s: %s (DOS error %d)\n", path.c_str(), error_text(r.error), r.error);
        return 1;
    }
    std::printf("%s\n", r.host.c_str());
    return 0;
}

// An empty result means that the host path has no DOS form, which counts as not found and gives
// status 1.
int to_dos(const std::string& path)
{
    auto dos = DosFileSystem::current().to_dos(path);
    if (!dos) {
        std::fprintf(stderr, "dosdir: %s: no drive holds it in a DOS path of at most 127 characters\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", dos->c_str());
    return 0;
}

int drives()
{
    DosFileSystem& dfs = DosFileSystem::current();
    // Drive numbers run from 0 for A: to 25 for Z:, and a letter without a root is skipped.
    for (int d = 0; d < 26; ++d)
        if (const auto& root = dfs.drives().root(d))
            std::printf("%c: %s\n", 'A' + d, root->c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Runs before the program's own parsing. A returned value means the request has been answered,
    // and it becomes the exit status.
    if (auto status = win16::cli::answer_standard_options(argc, argv, "dosdir", nullptr))
        return *status;
    enum class Mode { List, Resolve, Dos, Drives } mode = Mode::List;
    unsigned mask = 0;
    bool bare = false, mode_set = false;
    std::vector<std::string> args;
    // Repeating one mode option is accepted; a second, different one is refused. mode_set is
    // needed because List is the initial mode and has no option of its own.
    auto set_mode = [&](Mode m) {
        if (mode_set && mode != m)
            return false;
        mode = m;
        mode_set = true;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-a" || a == "--all") {
            // Adds to the mask, as --attr does, so the two can be combined in either order and -a
            // does not undo an earlier --attr.
            mask |= _A_HIDDEN | _A_SYSTEM | _A_SUBDIR;
        } else if (a == "-b" || a == "--bare") {
            bare = true;
        } else if (a == "--attr" || a.starts_with("--attr=")) {
            std::string_view v;
            if (a == "--attr") {
                if (i + 1 >= argc)
                    return usage_error("--attr needs letters of HSD");
                v = argv[++i];
            } else {
                // Skips the seven characters of "--attr=". An empty value, as in "--attr=", is
                // refused by parse_mask.
                v = a.substr(7);
            }
            unsigned m;
            if (!parse_mask(v, m))
                return usage_error("--attr takes letters of HSD or a number up to 63, not '" + std::string(v) + "'");
            mask |= m;
        } else if (a == "--resolve" || a == "--dos" || a == "--drives") {
            if (!set_mode(a == "--resolve" ? Mode::Resolve : a == "--dos" ? Mode::Dos : Mode::Drives))
                return usage_error("--resolve, --dos and --drives do not go together");
        } else if (a == "--") {
            // Everything after "--" is an argument, so a name that starts with a dash can be
            // given.
            for (++i; i < argc; ++i)
                args.emplace_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            // A single "-" does not get here; it counts as an ordinary argument.
            return usage_error("unknown option '" + std::string(a) + "'");
        } else {
            args.emplace_back(a);
        }
    }
    // Warnings about the drive setup go to stderr and leave the exit status alone, so the output
    // stays usable in a pipe.
    for (const auto& problem : DosFileSystem::current().drives().problems())
        std::fprintf(stderr, "dosdir: warning: %s\n", problem.c_str());

    int status = 0;
    switch (mode) {
    case Mode::Drives:
        if (!args.empty())
            return usage_error("--drives takes no arguments");
        return drives();
    case Mode::Resolve:
    case Mode::Dos:
        if (args.empty())
            return usage_error(mode == Mode::Resolve ? "--resolve needs a DOS path" : "--dos needs a host path");
        // A failed path sets the status to 1 without stopping the loop, so the later paths are
        // still translated.
        for (const auto& a : args)
            status |= mode == Mode::Resolve ? resolve(a) : to_dos(a);
        return status;
    case Mode::List:
        if (args.empty())
            args.emplace_back("*.*");
        // Listings are separated by a blank line, except in bare form, where the output must stay
        // one name a line.
        for (size_t i = 0; i < args.size(); ++i) {
            if (i && !bare)
                std::printf("\n");
            status |= list(args[i], mask, bare);
        }
        return status;
    }
    return status;
}
