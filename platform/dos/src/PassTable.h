// The listings of the directory searches in progress, by the directory part of their pattern as
// the program wrote it (C:\DOCS\ of C:\DOCS\*.TXT). A program that walks a directory and opens
// what the walk gives names each file by that same directory part and the name the search
// returned: such a name resolves through the search's listing and its descriptor, with no second
// walk of the path and no look at the directories' timestamps. A search's listing serves while the
// search runs and for a moment after its end, for the opens of its last names that come late.
#pragma once

#include "Directory.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace win16::dos {

// What a search learned of its directory.
struct PassDirectory {
    std::shared_ptr<const Directory> listing;
    int drive = -1;
    std::filesystem::path host;          // the directory
    std::vector<std::string> dos_names;  // its 8.3 names below the drive's root
    std::vector<std::string> host_names; // its host names below the drive's root
};

class PassTable final {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kGrace = std::chrono::seconds(1);

    // The key of the directory part of a DOS path and the last name after it; none when the path
    // has no last name or cannot be a DOS path. `current_drive` stands for a missing drive letter.
    static std::optional<std::string> key_of(std::string_view dos_path, int current_drive, std::string& last);

    // A search of `dir` under `key` starts, or ends.
    void begin(const std::string& key, std::shared_ptr<const PassDirectory> dir);
    void end(const std::string& key);
    // The listing of the newest search under `key`, while one runs or has just ended.
    std::shared_ptr<const PassDirectory> find(const std::string& key) const;
    void clear();

private:
    struct Slot {
        std::shared_ptr<const PassDirectory> dir;
        int running = 0;
        Clock::time_point ended{};
    };
    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, Slot> m_slots;
};

} // namespace win16::dos
