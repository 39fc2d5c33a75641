// A private prefix for the whole test program with drive C: mapped to a scratch folder that
// holds C:\DOS\README.TXT. Call drive_c() before the first DOS call of the program.
#pragma once

#include "win16/testing/TempPrefix.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

inline const std::filesystem::path& drive_c()
{
    static win16::testing::TempPrefix prefix;
    static std::filesystem::path dir = [] {
        auto c = prefix.scratch("drive");
        std::filesystem::create_directories(c / "DOS");
        std::ofstream(c / "DOS" / "README.TXT") << "hello\n";
        setenv("WIN16_DRIVES", ("C=" + c.string()).c_str(), 1);
        return c;
    }();
    return dir;
}
