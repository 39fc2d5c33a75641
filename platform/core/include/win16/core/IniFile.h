// A Windows .INI file: [sections] of key=value lines, names compared without regard to case.
// A key may appear more than once in a section (SYSTEM.INI's device= lines).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace win16 {

class IniFile final {
public:
    static std::optional<IniFile> load(const std::filesystem::path& path);
    static IniFile parse(const std::string& text);

    // The first value of `key` in `section`, if any.
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    // Every value of `key` in `section`, in file order.
    std::vector<std::string> get_all(const std::string& section, const std::string& key) const;
    long get_int(const std::string& section, const std::string& key, long fallback) const;

private:
    struct Entry {
        std::string section;
        std::string key;
        std::string value;
    };
    std::vector<Entry> m_entries;
};

bool equals_ignoring_case(const std::string& a, const std::string& b);

} // namespace win16
