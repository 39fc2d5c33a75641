/*
 * Holds the rules for DOS names: which characters and names are valid, how a long name yields a
 * short alias, and how a search pattern matches. Capitals are made for ASCII letters only,
 * whatever the locale. A pattern becomes a fixed template once, and each name tested goes through
 * the same conversion, so matching is a comparison position by position.
 */
#include "DosName.h"

#include <cstring>

namespace win16::dos {

std::string to_upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_name_char(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating null, so a zero byte has to be excluded by hand.
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

bool is_forbidden_path_char(unsigned char c)
{
    // Spaces and bytes from 0x80 pass, as long host names may contain them.
    return c < 0x20 || std::strchr("\"*<>?|:", c) != nullptr;
}

static bool is_device_name(std::string_view upper_stem)
{
    // The comparison is exact, so the stem must come in capitals. The extension plays no part:
    // NUL.TXT is refused like NUL.
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "COM1", "COM2", "COM3", "COM4",
                                          "LPT1", "LPT2", "LPT3"};
    for (const char* d : devices)
        if (upper_stem == d)
            return true;
    return false;
}

bool is_short_name(std::string_view name)
{
    // Split at the first dot. A second one falls into the extension, where it is no name
    // character, so A.B.C is refused.
    size_t dot = name.find('.');
    std::string_view stem = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (stem.empty() || stem.size() > 8 || ext.size() > 3)
        return false;
    if (dot != std::string_view::npos && ext.empty())
        return false;
    for (unsigned char c : stem)
        if (!is_name_char(c))
            return false;
    for (unsigned char c : ext)
        if (!is_name_char(c))
            return false;
    return !is_device_name(to_upper_ascii(stem));
}

// One character of a long name as it goes into an alias: capitals, spaces and dots dropped
// (returns 0), anything DOS refuses made an underscore.
static char alias_char(unsigned char c)
{
    if (c == ' ' || c == '.')
        return 0;
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    return is_name_char(c) ? static_cast<char>(c) : '_';
}

AliasBasis alias_basis(std::string_view host_name)
{
    // Without this, .bashrc would be all extension and no stem; now its stem is BASHRC.
    while (!host_name.empty() && host_name.front() == '.')
        host_name.remove_prefix(1);
    // The last dot counts here: archive.tar.gz gives ARCHIV and GZ.
    size_t dot = host_name.rfind('.');
    std::string_view stem = host_name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : host_name.substr(dot + 1);
    AliasBasis basis;
    // Works on bytes, so a two-byte UTF-8 letter turns into two underscores.
    for (unsigned char c : stem) {
        if (char a = alias_char(c); a && basis.stem.size() < 6)
            basis.stem += a;
    }
    for (unsigned char c : ext) {
        if (char a = alias_char(c); a && basis.ext.size() < 3)
            basis.ext += a;
    }
    // A name of dots or spaces alone leaves nothing, and an alias needs a stem.
    if (basis.stem.empty())
        basis.stem = "_";
    return basis;
}

std::string numbered_alias(const AliasBasis& basis, unsigned n)
{
    std::string tail = "~" + std::to_string(n);
    // The test keeps the unsigned subtraction from wrapping. With n = 12 the tail takes 3, leaving
    // 5: ARCHI~12.GZ.
    size_t room = tail.size() >= 8 ? 0 : 8 - tail.size();
    std::string out = basis.stem.substr(0, room) + tail;
    if (!basis.ext.empty())
        out += "." + basis.ext;
    return out;
}

bool has_wildcards(std::string_view text)
{
    return text.find_first_of("*?") != std::string_view::npos;
}

// Fills `field` from `part` as DOS fills the fields of its search template.
static void fill_field(char* field, size_t width, std::string_view part)
{
    size_t i = 0;
    for (char c : part) {
        if (i == width)
            break;
        // Whatever follows the * in this field is ignored, so A*B fills as A and seven ?s.
        if (c == '*') {
            while (i < width)
                field[i++] = '?';
            break;
        }
        field[i++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    while (i < width)
        field[i++] = ' ';
}

static std::array<char, 11> to_template(std::string_view name)
{
    std::array<char, 11> t{};
    // "." and ".." are the names of the directory entries themselves, not a stem and an extension.
    if (name == "." || name == "..") {
        fill_field(t.data(), 8, name);
        fill_field(t.data() + 8, 3, "");
        return t;
    }
    // The first dot ends the name part, as DOS parses a pattern (an 8.3 name has one at most).
    size_t dot = name.find('.');
    // *.TXT becomes eight ?s and TXT. A lone * leaves the extension blank and so matches only
    // names without one.
    fill_field(t.data(), 8, name.substr(0, dot));
    fill_field(t.data() + 8, 3, dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1));
    return t;
}

// The free function is written with its full name because the member has_wildcards() hides it
// here.
Pattern::Pattern(std::string_view pattern)
    : m_template(to_template(pattern))
    , m_wild(win16::dos::has_wildcards(pattern))
{
}

bool Pattern::matches(std::string_view dos_name) const
{
    std::array<char, 11> name = to_template(dos_name);
    for (size_t i = 0; i < name.size(); ++i)
        if (m_template[i] != '?' && m_template[i] != name[i])
            return false;
    return true;
}

} // namespace win16::dos
