// The prefix: the directory that holds one desktop's SYSTEM.INI and drive map. WIN16_PREFIX names
// it; by default it is ~/.win16. It is made, with its defaults, on first use.
//
// What it holds decides what the desktop runs and which host directories its programs see, so a
// prefix is refused unless it, SYSTEM.INI, dosdevices/ and the links in it are the user's own and
// nobody else may change them or a directory above them (see TrustedPath.h); nor is a prefix made
// in a directory that others may change.
//
// Its runtime directory holds the desktop's sockets and shared memory. It lives under
// $XDG_RUNTIME_DIR (or /tmp/win16-UID), is named after the prefix, and only its user may enter it.
#pragma once

#include "win16/core/IniFile.h"
#include "win16/core/RuntimeDirectory.h"

#include <filesystem>
#include <optional>
#include <string>

namespace win16 {

class Prefix final {
public:
    // The prefix of this process, from WIN16_PREFIX or the default. Throws std::runtime_error
    // with a readable message when it cannot be made or is refused.
    static const Prefix& current();

    explicit Prefix(std::filesystem::path root);

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path system_ini() const { return m_root / "SYSTEM.INI"; }
    std::filesystem::path dosdevices() const { return m_root / "dosdevices"; }
    // Made with mode 0700; refuses a directory that another user owns. This process counts as
    // one of the desktop's programs from then on (see RuntimeDirectory.h).
    const std::filesystem::path& runtime_dir() const { return m_runtime_dir; }

    // Where the runtime directory of the prefix at `root` is (or would be), without making it.
    static std::filesystem::path runtime_dir_for(const std::filesystem::path& root);

    // SYSTEM.INI as it is on disk now (an empty file when there is none). Throws
    // std::runtime_error when it is no longer the user's own (a link, another's, writable by others).
    IniFile system() const;

private:
    void create_defaults() const;
    std::filesystem::path m_root;
    std::filesystem::path m_runtime_dir;
};

// The default SYSTEM.INI of a new prefix.
extern const char* const kDefaultSystemIni;

// The user's home directory, or /tmp when none is known.
std::filesystem::path home_directory();

} // namespace win16
