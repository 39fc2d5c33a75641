/*
 * Turns automation requests and replies into text and back: tab-separated fields, OK or ERR
 * replies, and window handles. escape_field hides tabs, newlines and percent signs as %XX, which
 * lets split_fields cut at raw tabs first and unescape each piece afterwards. Unescaping before
 * the cut would turn an escaped tab into a separator.
 */
#include "Wire.h"

#include "../Automation.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace win16::user {

namespace automation {

// The result has at least one field: an empty line gives one empty string, and a trailing tab adds
// an empty last field.
std::vector<std::string> split_fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(unescape_field(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return out;
}

std::string reply_ok(const std::string& payload)
{
    return payload.empty() ? "OK\n" : "OK\n" + payload + "\n";
}

std::string reply_err(const std::string& text) { return "ERR " + text + "\n"; }

} // namespace automation

std::string escape_field(const std::string& field)
{
    std::string out;
    for (char c : field) {
        // Without this case a literal "%09" in a text would come back as a tab.
        if (c == '%')
            out += "%25";
        else if (c == '\t')
            out += "%09";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

std::string unescape_field(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Two characters must follow the percent sign. Malformed sequences such as "%G1" or a
        // final "%4" stay as they are.
        if (field[i] == '%' && i + 2 < field.size()) {
            std::string h = field.substr(i + 1, 2);
            if (h.size() == 2 && std::isxdigit(static_cast<unsigned char>(h[0])) &&
                std::isxdigit(static_cast<unsigned char>(h[1]))) {
                out += char(std::strtol(h.c_str(), nullptr, 16));
                i += 2;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::optional<HWND> parse_window_handle(const std::string& text)
{
    bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hexadecimal ? text.substr(2) : text;
    // Eight digits, even hexadecimal, stay within 32 bits, so strtoul cannot overflow.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    for (char c : digits)
        if (!(hexadecimal ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    unsigned long v = std::strtoul(digits.c_str(), nullptr, hexadecimal ? 16 : 10);
    // Handles are 16 bits and 0 is no window, so "0x10000" is refused rather than cut down to 0.
    if (v == 0 || v > 0xFFFF)
        return std::nullopt;
    return HWND(v);
}

std::string window_handle_text(HWND hwnd)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", unsigned(hwnd));
    return buf;
}

} // namespace win16::user
