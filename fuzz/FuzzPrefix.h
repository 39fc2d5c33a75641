// A fuzz target's own prefix: a fresh directory for WIN16_PREFIX, removed with its runtime
// directory when the target ends, so that a run touches nothing of the user's.
#pragma once

#include "win16/core/Prefix.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace win16::fuzz {

inline void use_own_prefix()
{
    static std::filesystem::path s_root;
    if (!s_root.empty())
        return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "win16-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        std::abort();
    s_root = tmpl;
    setenv("WIN16_PREFIX", s_root.c_str(), 1);
    // Services on other nodes would start ssh: nothing is started for them here.
    setenv("WIN16_SSH", "/nonexistent/ssh", 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(Prefix::runtime_dir_for(s_root), ec);
        std::filesystem::remove_all(s_root, ec);
    });
}

} // namespace win16::fuzz
