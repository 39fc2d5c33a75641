// The groups on disk: one file per group in a directory of the prefix, so that the groups outlive
// Program Manager. A group's file name is derived from its name (case folded, every character but
// letters and digits written as %XX), so no name can reach outside the directory.
#pragma once

#include "Group.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace win16::progman {

class GroupStore final {
public:
    explicit GroupStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return m_directory; }

    // Every group that can be read; unreadable files are skipped.
    std::vector<Group> load_all() const;
    // Writes the group's file (to a temporary file first, then renamed over the old one).
    bool save(const Group& group) const;
    bool remove(const std::string& name) const;

    std::filesystem::path file_for(const std::string& name) const;

    static std::string serialize(const Group& group);
    static std::optional<Group> deserialize(const std::string& text);

private:
    std::filesystem::path m_directory;
};

} // namespace win16::progman
