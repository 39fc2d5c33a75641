#include "win16/core/IniFile.h"
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(IniFile, SectionsAndKeysIgnoreCaseAndKeepRepeatedKeys)
{
    auto ini = win16::IniFile::parse("[Boot]\r\nMode = standard\r\n; comment\r\n[386enh]\r\ndevice=a.386\r\nDEVICE=pgroot.386\r\nMemoryKB=0x400\r\nbad line\r\n");
    EXPECT_EQ(ini.get("boot", "MODE").value_or(""), "standard");
    EXPECT_EQ(ini.get_all("386Enh", "device"), (std::vector<std::string>{"a.386", "pgroot.386"}));
    EXPECT_EQ(ini.get_int("386Enh", "memorykb", 1), 1024);
    EXPECT_EQ(ini.get_int("386Enh", "missing", 7), 7);
    EXPECT_FALSE(ini.get("boot", "device"));
}

TEST(Prefix, FirstUseMakesSystemIniDriveMapAndPrivateRuntimeDir)
{
    win16::testing::TempPrefix temp;
    win16::Prefix prefix(temp.path() / "p");
    auto ini = prefix.system();
    EXPECT_EQ(ini.get_all("386Enh", "device"), (std::vector<std::string>{"pgroot.386"}));
    EXPECT_EQ(ini.get_int("386Enh", "MemoryKB", 0), 16384);
    EXPECT_EQ(ini.get("boot", "mode").value_or(""), "enhanced");
    EXPECT_EQ(fs::canonical(prefix.dosdevices() / "c:"), fs::canonical(prefix.root() / "drive_c"));
    EXPECT_EQ(fs::canonical(prefix.dosdevices() / "z:"), fs::path("/"));

    struct stat st {};
    ASSERT_EQ(stat(prefix.runtime_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second look at the same prefix keeps what the user changed and finds the same runtime dir.
    temp.write_file(prefix.system_ini(), "[boot]\nmode=standard\n");
    win16::Prefix again(temp.path() / "p");
    EXPECT_EQ(again.system().get("boot", "mode").value_or(""), "standard");
    EXPECT_EQ(again.runtime_dir(), prefix.runtime_dir());
    win16::Prefix other(temp.path() / "q");
    EXPECT_NE(other.runtime_dir(), prefix.runtime_dir());
    EXPECT_EQ(win16::Prefix::runtime_dir_for(temp.path() / "q"), other.runtime_dir());
    fs::remove_all(prefix.runtime_dir());
    fs::remove_all(other.runtime_dir());
}
