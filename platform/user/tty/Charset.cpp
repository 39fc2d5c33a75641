/*
 * Converts between Windows-1252 and the terminal's codeset through two tables that the constructor
 * fills once with iconv; to_terminal and from_terminal afterwards only look things up. The table
 * for typed bytes is built from the same conversions as the one for output, so beyond ASCII a
 * typed character is known only if its bytes equal what output would write.
 */
#include "Charset.h"

#include <cctype>
#include <iconv.h>

namespace win16::user::tty {

namespace {

// Case, '-' and '_' do not count: "utf8" and "UTF-8" both become "UTF8".
bool same_codeset(const std::string& a, const char* b)
{
    auto norm = [](const std::string& s) {
        std::string out;
        for (char c : s)
            if (c != '-' && c != '_')
                out += char(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    return norm(a) == norm(b);
}

// One Windows-1252 character in `codeset`, or empty where the set lacks it.
std::string convert_one(iconv_t cd, unsigned char c)
{
    char in = char(c);
    char out[8];
    char* pin = &in;
    char* pout = out;
    size_t in_left = 1, out_left = sizeof out;
    // The descriptor is shared by the conversions, so any state a failed one left behind is reset
    // first.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &pin, &in_left, &pout, &out_left) == size_t(-1) || in_left != 0)
        return {};
    iconv(cd, nullptr, nullptr, &pout, &out_left); // a stateful set's return to its initial state
    return std::string(out, size_t(pout - out));
}

} // namespace

Charset::Charset(const std::string& codeset)
{
    m_utf8 = same_codeset(codeset, "UTF-8");
    iconv_t cd = iconv_open(codeset.c_str(), "WINDOWS-1252");
    for (int c = 0; c < 256; ++c) {
        std::string out;
        if (c < 0x80)
            out = std::string(1, char(c)); // every terminal set the view meets keeps ASCII
        else if (cd != iconv_t(-1))
            out = convert_one(cd, static_cast<unsigned char>(c));
        // A byte without a conversion shows as "?" but stays out of m_in, so typing cannot produce
        // it.
        m_out[size_t(c)] = out.empty() ? "?" : out;
        if (!out.empty() && c >= 0x80)
            m_in.emplace(out, static_cast<unsigned char>(c));
    }
    if (cd != iconv_t(-1))
        iconv_close(cd);
}

std::string Charset::to_terminal(const std::string& ansi) const
{
    std::string out;
    out.reserve(ansi.size());
    for (unsigned char c : ansi)
        out += m_out[c];
    return out;
}

unsigned char Charset::from_terminal(const std::string& bytes) const
{
    if (bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) < 0x80)
        return static_cast<unsigned char>(bytes[0]);
    auto it = m_in.find(bytes);
    return it == m_in.end() ? 0 : it->second;
}

int Charset::length_of(unsigned char lead) const
{
    // In UTF-8, lead 0xC3 gives 2 and 0xE2 gives 3; ASCII and continuation bytes count as one.
    if (!m_utf8 || lead < 0xC0)
        return 1;
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

} // namespace win16::user::tty
