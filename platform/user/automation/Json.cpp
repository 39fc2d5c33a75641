// JSON text as the automation replies write and read it.
#include "../Automation.h"
#include "../Backend.h"

#include <cstdio>

namespace win16::user {

// Converts to UTF-8 first, then escapes byte by byte. Bytes of multi-byte characters are 0x80 or
// above and pass through unchanged; the loop variable must stay unsigned, or they would count as
// below 0x20.
std::string json_string(const std::string& ansi)
{
    std::string text = ansi_to_utf8(ansi);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// Scans the line once without building a tree. String values come back unescaped, others as raw
// text: asking {"hwnd":12,"pid":3} for "pid" gives "3".
std::optional<std::string> json_member(const std::string& line, const std::string& name)
{
    // Only members of the outermost object count: track the nesting depth.
    std::string key = "\"" + name + "\":";
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_string) {
            // Steps over the escaped character, so that \" doesn't end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            continue;
        }
        if (c == '}' || c == ']') {
            --depth;
            continue;
        }
        if (c != '"')
            continue;
        // The key includes both quotes and the colon, so a string value equal to the name doesn't
        // match. No space may stand before the colon.
        if (depth == 1 && line.compare(i, key.size(), key) == 0) {
            size_t v = i + key.size();
            if (v < line.size() && line[v] == '"') {
                std::string out;
                for (size_t j = v + 1; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] == '\\' && j + 1 < line.size()) {
                        ++j;
                        char e = line[j];
                        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    } else {
                        out += line[j];
                    }
                }
                return out;
            }
            // Suits numbers and booleans, which end at the next comma or brace.
            size_t end = line.find_first_of(",}", v);
            return line.substr(v, end == std::string::npos ? std::string::npos : end - v);
        }
        in_string = true;
    }
    return std::nullopt;
}

} // namespace win16::user
