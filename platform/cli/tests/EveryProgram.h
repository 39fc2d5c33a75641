// The programs the suite builds and installs, each of which answers --version and --help and has
// a manual page; and where the build put each.
#pragma once

#include "win16/testing/TempPrefix.h"

#include <filesystem>
#include <string>

namespace cli_test {

inline const char* const kPrograms[] = {"ferretsv", "ferretui", "progman",  "dde",     "win16ctl", "win16desk",
                                        "dosdir",   "pagepeek", "rootlist", "slivers", "DORUDU",   "win16rc"};

inline std::filesystem::path executable(const std::string& name)
{
    return name == "win16rc" ? std::filesystem::path(WIN16RC_PATH) : win16::testing::program(name);
}

} // namespace cli_test
