// A private prefix for the whole test program, with drive C: mapped (through WIN16_DRIVES) to a
// scratch directory; each test gets a fresh folder in it, C:\<FOLDER>.
#pragma once

#include "DosFileSystem.h"
#include "win16/testing/TempPrefix.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

// The test program's prefix, made before anything of the file system looks for one: the listings
// keep their aliases in its runtime directory, and the share tables are there.
inline win16::testing::TempPrefix& test_prefix()
{
    static win16::testing::TempPrefix p;
    return p;
}

class DosDrive : public ::testing::Test {
protected:
    static win16::testing::TempPrefix& prefix() { return test_prefix(); }
    static const std::filesystem::path& drive_c()
    {
        static std::filesystem::path c = [] {
            auto dir = prefix().scratch("drive");
            setenv("WIN16_DRIVES", ("C=" + dir.string()).c_str(), 1);
            win16::dos::DosFileSystem::reload_current();
            return dir;
        }();
        return c;
    }
    void SetUp() override
    {
        static int n = 0;
        m_folder = "T" + std::to_string(++n);
        m_dir = drive_c() / m_folder;
        std::filesystem::create_directories(m_dir);
    }
    // The host path of a name in this test's folder, and its DOS path.
    std::filesystem::path host(const std::string& rel) const { return m_dir / rel; }
    std::string dos(const std::string& rel = "") const { return "C:\\" + m_folder + (rel.empty() ? "" : "\\" + rel); }
    void write(const std::string& rel, const std::string& text) const
    {
        std::filesystem::create_directories(host(rel).parent_path());
        std::ofstream out(host(rel), std::ios::binary);
        out << text;
    }

    std::string m_folder;
    std::filesystem::path m_dir;
};
