// DOS names: what makes a valid 8.3 name, the pattern matching of the directory search, and the
// parts a short alias is made from.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace win16::dos {

std::string to_upper_ascii(std::string_view text);

// A character DOS allows in a name (either case; bytes of 0x80 and above are refused here, as
// the host's names are UTF-8 and a DOS name must not cut a character in two).
bool is_name_char(unsigned char c);
// A character that can never appear in a path component, long or short.
bool is_forbidden_path_char(unsigned char c);

// `name` is its own DOS name once in capitals: one to eight name characters, optionally a dot
// and one to three more, and not a device name (CON, NUL, COM1, ...).
bool is_short_name(std::string_view name);

// The stem (at most 6 characters) and extension (at most 3) of the alias of a long name.
struct AliasBasis {
    std::string stem;
    std::string ext;
};
AliasBasis alias_basis(std::string_view host_name);
// STEM~N.EXT, the stem shortened so that the name part keeps to eight characters.
std::string numbered_alias(const AliasBasis& basis, unsigned n);

// A DOS search pattern (the last name of a findfirst path), held as DOS holds it: an 11-character
// template of name and extension, * expanded into ?s, a ? matching any character or none.
class Pattern final {
public:
    explicit Pattern(std::string_view pattern);
    bool matches(std::string_view dos_name) const;
    bool has_wildcards() const { return m_wild; }

private:
    std::array<char, 11> m_template{};
    bool m_wild = false;
};

bool has_wildcards(std::string_view text);

} // namespace win16::dos
