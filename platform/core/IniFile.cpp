/*
 * Turns INI text into a flat list of section, key and value entries in file order, and looks
 * values up in it. load hands a file's whole text to parse; the lookups then scan the list from
 * the front, ignoring case in names. Parsing merges nothing, so a key given twice keeps both
 * entries: get returns the first value, get_all both.
 */
#include "win16/core/IniFile.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace win16 {

bool equals_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The casts are needed because tolower is undefined for the negative values a plain char can
    // hold.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

static std::string trim(const std::string& s)
{
    size_t begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    size_t end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

std::optional<IniFile> IniFile::load(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

IniFile IniFile::parse(const std::string& text)
{
    IniFile ini;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';')
            continue;
        if (line.front() == '[') {
            auto close = line.find(']');
            // For "[boot]" close is 5, so four characters from index 1 are taken; without a
            // bracket the rest of the line is.
            section = trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c".
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        ini.m_entries.push_back({section, trim(line.substr(0, eq)), trim(line.substr(eq + 1))});
    }
    return ini;
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const
{
    for (const auto& e : m_entries)
        if (equals_ignoring_case(e.section, section) && equals_ignoring_case(e.key, key))
            return e.value;
    return std::nullopt;
}

std::vector<std::string> IniFile::get_all(const std::string& section, const std::string& key) const
{
    std::vector<std::string> values;
    for (const auto& e : m_entries)
        if (equals_ignoring_case(e.section, section) && equals_ignoring_case(e.key, key))
            values.push_back(e.value);
    return values;
}

long IniFile::get_int(const std::string& section, const std::string& key, long fallback) const
{
    auto value = get(section, key);
    if (!value || value->empty())
        return fallback;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. Text after the number is ignored, so "12 KB" gives
    // 12; fallback is for values that do not start with a number.
    long n = std::strtol(value->c_str(), &end, 0);
    return end == value->c_str() ? fallback : n;
}

} // namespace win16
