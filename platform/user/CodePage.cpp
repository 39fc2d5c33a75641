// Windows-1252, the ANSI code page of the programs' texts, to and from the UTF-8 of terminals
// and command lines.
#include "Backend.h"

#include <cstdint>

namespace win16::user {

namespace {

// 0x80..0x9F of Windows-1252; 0 where the code page has no character.
const uint16_t kHigh[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

// Writes one to three bytes, enough for code points up to 0xFFFF, which covers the table and
// 0xFFFD. 0x20AC becomes E2 82 AC.
void put_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

// From 0xA0 up a byte is its own code point; below that the table decides. A byte without a
// character becomes U+FFFD, which utf8_to_ansi() turns into '?', so 0x81 does not survive the
// round trip.
std::string ansi_to_utf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80)
            out += char(c);
        else if (c < 0xA0)
            put_utf8(out, kHigh[c - 0x80] ? kHigh[c - 0x80] : 0xFFFD);
        else
            put_utf8(out, c);
    }
    return out;
}

std::string utf8_to_ansi(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < text.size()) {
            // Nothing this high is in the code page, so any value outside it will do: the whole
            // sequence becomes a single '?'.
            cp = 0x10000;
            len = 4;
        } else {
            // A stray byte, or a sequence cut off by the end of the text, costs one byte, and
            // reading goes on at the next.
            out += '?';
            ++i;
            continue;
        }
        i += len;
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out += char(cp);
            continue;
        }
        // Looks the table up backwards: 0x20AC is at index 0 and gives byte 0x80. The table's
        // empty slots cannot match, as a code point of 0 was written out above.
        char mapped = '?';
        for (int k = 0; k < 32; ++k)
            if (kHigh[k] == cp)
                mapped = char(0x80 + k);
        out += mapped;
    }
    return out;
}

} // namespace win16::user
