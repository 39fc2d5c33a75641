// The terminal's character set: the programs' Windows-1252 texts in what the terminal's locale
// speaks (UTF-8, a Latin code page, or plain ASCII), and the terminal's typed bytes back in
// Windows-1252. A character one side lacks becomes '?', never a stray byte.
#pragma once

#include <array>
#include <map>
#include <string>

namespace win16::user::tty {

class Charset final {
public:
    // `codeset` as nl_langinfo(CODESET) names it ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968").
    explicit Charset(const std::string& codeset);

    bool utf8() const { return m_utf8; }
    std::string to_terminal(const std::string& ansi) const;
    // Whether the terminal can show this Windows-1252 character.
    bool has(char ansi) const { return ansi == '?' || m_out[static_cast<unsigned char>(ansi)] != "?"; }
    // The Windows-1252 character of one typed character (its bytes in the terminal's set),
    // or 0 when it has none.
    unsigned char from_terminal(const std::string& bytes) const;
    // The number of bytes of the typed character that starts with `lead`.
    int length_of(unsigned char lead) const;

private:
    bool m_utf8 = false;
    std::array<std::string, 256> m_out;        // each Windows-1252 byte, as the terminal writes it
    std::map<std::string, unsigned char> m_in; // and back
};

} // namespace win16::user::tty
