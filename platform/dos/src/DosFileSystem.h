// DOS paths over the host's files: a program's drives, their current directories, and the
// translation of DOS paths to host paths and back.
//
// A DOS path has a drive letter or none (the current drive), separators / or \, . and .. (never
// above the drive's root), and at most 127 characters. Each component is matched against the
// host directory by its 8.3 name, its host name, or its host name without regard to case.
#pragma once

#include "Directory.h"
#include "Drives.h"
#include "PassTable.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win16::dos {

// DOS error codes.
enum DosError : int {
    kNoError = 0,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kInvalidAccess = 12,
    kNoMoreFiles = 18,
    kGeneralFailure = 31,
    kSharingViolation = 32,
    kFileExists = 80,
};

constexpr size_t kMaxDosPath = 127;

struct ResolvedPath {
    int error = kNoError;
    int drive = -1;
    std::filesystem::path host;          // the host path it names
    std::vector<std::string> dos_names;  // the 8.3 names below the drive's root
    std::vector<std::string> host_names; // the host names below the drive's root
    bool trailing_separator = false;     // the path ended in / or \ after a name
    bool exists = false;                 // the last component was found (always, but for Parent)
    // The listing that holds the last component, when one was looked at: its descriptor opens the
    // last name (host_names.back()) without walking the path again.
    std::shared_ptr<const Directory> parent;
    bool from_pass = false; // resolved through a running search's listing, not checked afresh

    // C:\DIR\FILE.TXT
    std::string dos_path() const;
};

class DosFileSystem final {
public:
    enum class Want {
        Existing, // every component must exist
        Parent,   // the directories must exist; the last name may be new (kept as given)
    };
    enum class Through {
        AnyListing, // a running search's listing answers for its names
        Checked,    // every directory's listing checked against the directory as it is now
    };

    explicit DosFileSystem(Drives drives);

    // The file system of this process: the drives of the prefix and WIN16_DRIVES, read once.
    static DosFileSystem& current();
    // Reads the drive map again (tests that change WIN16_DRIVES).
    static void reload_current();

    // The drives change only through reload_current, with no other call of the file system running;
    // everything else here may be called from any number of threads at once.
    const Drives& drives() const { return m_drives; }
    PassTable& passes() { return m_passes; }

    ResolvedPath resolve(std::string_view dos_path, Want want = Want::Existing, Through through = Through::AnyListing);
    // The directory part of a search pattern and the pattern's last name.
    ResolvedPath resolve_pattern(std::string_view dos_pattern, std::string& last_name);
    // The DOS path of a host path, through the drive that holds it (the one with the deepest
    // root); none when no drive holds it or no DOS path of at most 127 characters names it.
    std::optional<std::string> to_dos(const std::filesystem::path& host);

    std::shared_ptr<const Directory> directory(const std::filesystem::path& host_dir, int& error)
    {
        return m_cache.get(host_dir, error);
    }

private:
    struct Parsed;
    int parse(std::string_view dos_path, Parsed& out);
    int walk(Parsed& parsed, size_t count, ResolvedPath& out);
    bool resolve_in_pass(std::string_view dos_path, ResolvedPath& out);

    Drives m_drives;
    DirectoryCache m_cache;
    PassTable m_passes;
};

// The DOS error of a host errno, for a file (not a directory) that was the last component.
int dos_error_from_errno(int error);

} // namespace win16::dos
