// The drive letters of a desktop: the links dosdevices/c:, dosdevices/z: ... of the prefix, and
// for one run WIN16_DRIVES="C=/path;D=/other", whose letters replace or add to those of the
// prefix (the others stay). C: is the current drive; every drive's current directory is its root.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace win16::dos {

class Drives final {
public:
    // The map of the prefix's dosdevices directory, then the overrides of `overrides` (the text of
    // WIN16_DRIVES, may be null). Entries that name no directory are left out and noted in
    // problems().
    static Drives load(const std::filesystem::path& dosdevices, const char* overrides);

    // Drive 0 is A:, 2 is C:.
    const std::optional<std::filesystem::path>& root(int drive) const { return m_roots[drive]; }
    void set_root(int drive, std::filesystem::path root);
    int current_drive() const { return m_current; }
    void set_current_drive(int drive) { m_current = drive; }
    // The current directory of a drive, as host names below its root.
    const std::vector<std::string>& current_directory(int drive) const { return m_cwd[drive]; }
    void set_current_directory(int drive, std::vector<std::string> host_components)
    {
        m_cwd[drive] = std::move(host_components);
    }
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    std::array<std::optional<std::filesystem::path>, 26> m_roots;
    std::array<std::vector<std::string>, 26> m_cwd;
    int m_current = 2;
    std::vector<std::string> m_problems;
};

int drive_index(char letter); // 'c' or 'C' gives 2; -1 for anything else

} // namespace win16::dos
