/*
 * Builds the map of drive letters to host directories. Loading takes the prefix's links first and
 * the overrides after them, so the last entry for a letter wins. An unusable entry is noted as a
 * problem and the rest still load.
 */
#include "Drives.h"

#include <string_view>

namespace fs = std::filesystem;

namespace win16::dos {

int drive_index(char letter)
{
    if (letter >= 'a' && letter <= 'z')
        return letter - 'a';
    if (letter >= 'A' && letter <= 'Z')
        return letter - 'A';
    return -1;
}

void Drives::set_root(int drive, fs::path root)
{
    // `drive` must be 0 to 25. The old current directory was named below the old root, so it is
    // dropped.
    m_roots[drive] = std::move(root);
    m_cwd[drive].clear();
}

static std::optional<fs::path> directory_of(const fs::path& p)
{
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (ec || !fs::is_directory(canonical, ec))
        return std::nullopt;
    return canonical;
}

Drives Drives::load(const fs::path& dosdevices, const char* overrides)
{
    Drives drives;
    for (int d = 0; d < 26; ++d) {
        std::string name{static_cast<char>('a' + d), ':'};
        fs::path link = dosdevices / name;
        std::error_code ec;
        // Looks at the link itself, so a dangling link is reported below while an absent letter is
        // skipped silently.
        if (!fs::exists(fs::symlink_status(link, ec)))
            continue;
        if (auto dir = directory_of(link))
            drives.m_roots[d] = *dir;
        else
            drives.m_problems.push_back(link.string() + " names no directory");
    }
    std::string_view rest = overrides ? overrides : "";
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (item.empty())
            continue;
        // C=/path, also written C:=/path.
        int d = drive_index(item[0]);
        size_t eq = item.find('=');
        // The = must stand right after the letter or its colon, with a path behind it.
        bool ok = d >= 0 && eq != std::string_view::npos && (eq == 1 || (eq == 2 && item[1] == ':')) &&
                  eq + 1 < item.size();
        if (!ok) {
            drives.m_problems.push_back("WIN16_DRIVES: cannot read \"" + std::string(item) + "\"");
            continue;
        }
        fs::path target{std::string(item.substr(eq + 1))};
        if (auto dir = directory_of(target)) {
            drives.m_roots[d] = *dir;
        } else {
            // A bad override also takes away the prefix's drive of that letter.
            drives.m_roots[d].reset();
            drives.m_problems.push_back("WIN16_DRIVES: " + target.string() + " is not a directory");
        }
    }
    return drives;
}

} // namespace win16::dos
