// Loading devices from SYSTEM.INI's device= lines, with the real pgroot.386 of the build.
#include "win16/vxd/DeviceList.h"

#include "win16/core/IniFile.h"

#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

namespace {

using win16::IniFile;
using win16::vxd::DeviceList;

// Checks device loading from SYSTEM.INI text to a working API call. Load builds a DeviceList from
// the text, and the tests look devices up by identifier, follow the API entry value back to its
// device and read the gathered boot log. The service table pairs a fixed CR3 value with the real
// exec_real_int, so expected register values are known while real-mode output takes its normal
// path. The last test calls dos_output directly, without a list.
DWORD g_dwCR3 = 0x00123000;
DWORD FakeGetCR3() { return g_dwCR3; }
const VMM_Services kServices = {sizeof(VMM_Services), FakeGetCR3, win16::vxd::exec_real_int};

struct Loaded {
    std::unique_ptr<DeviceList> list;
    std::string log;
    int logs = 0;
};

// With boot false, write_boot_log stays empty, which the list takes as no log, so logs remains 0.
Loaded Load(const std::string& ini_text, bool enhanced = true, bool boot = true)
{
    Loaded loaded;
    DeviceList::Options options;
    options.search_path = {win16::testing::program("pgroot.386").parent_path()};
    options.services = &kServices;
    options.enhanced = enhanced;
    if (boot) {
        options.write_boot_log = [&loaded](const std::string& text) {
            loaded.log += text;
            ++loaded.logs;
        };
    }
    loaded.list = std::make_unique<DeviceList>(IniFile::parse(ini_text).get_all("386Enh", "device"), std::move(options));
    return loaded;
}

TEST(DeviceList, LoadsPgrootAndWritesItsBannerToTheBootLog)
{
    Loaded loaded = Load("[386Enh]\r\ndevice=*vpicd\r\ndevice=pgroot.386      ; the CR3 driver\r\n");
    const win16::vxd::Device* device = loaded.list->find(0x28C2);
    ASSERT_NE(device, nullptr) << loaded.log;
    EXPECT_EQ(device->name(), "PGROOT");
    EXPECT_EQ(loaded.list->devices().size(), 1u); // the built-in line loads nothing
    EXPECT_EQ(loaded.logs, 1);
    // Position 0 shows that the LoadStart line opens the log and that the banner follows it with
    // nothing in between.
    EXPECT_EQ(loaded.log.find("LoadStart = pgroot.386\r\nPGROOT.386 -- CR3 Access VxD v. 1.0\r\n"), 0u)
        << loaded.log;
    EXPECT_NE(loaded.log.find("LoadSuccess = pgroot.386\r\n"), std::string::npos);
    // The '$' only terminates a string for INT 21h AH = 09h and must not be copied into the log.
    EXPECT_EQ(loaded.log.find('$'), std::string::npos);
}

TEST(DeviceList, ApiEntryReachesTheDeviceThroughInt2FNumbering)
{
    // The DOS directory and the upper case must not matter: the line still has to find the build's
    // pgroot.386.
    Loaded loaded = Load("[386Enh]\ndevice=C:\\WINDOWS\\SYSTEM\\PGROOT.386\n");
    DWORD entry = loaded.list->pm_api_entry(0x28C2);
    ASSERT_NE(entry, 0u) << loaded.log;
    EXPECT_EQ(entry >> 16, DeviceList::kApiEntrySelector);
    EXPECT_EQ(loaded.list->pm_api_entry(0x28C3), 0u);
    EXPECT_EQ(loaded.list->pm_api_entry(0), 0u);

    const win16::vxd::Device* device = loaded.list->device_at_entry(entry);
    ASSERT_NE(device, nullptr);
    // The low word of an entry is the device identifier, so entry + 1 stands for 0x28C3, which no
    // loaded device has.
    EXPECT_EQ(loaded.list->device_at_entry(entry + 1), nullptr);
    EXPECT_EQ(loaded.list->device_at_entry(0), nullptr);

    Client_Reg_Struc crs{};
    crs.Client_EAX = 0xAAAA0001;
    device->pm_api()(1, &crs);
    // The fake CR3 0x00123000 comes back split: 0x3000 replaces AX while the upper half 0xAAAA
    // survives, and 0x0012 goes to DX.
    EXPECT_EQ(crs.Client_EAX, 0xAAAA3000u);
    EXPECT_EQ(crs.Client_DX, 0x0012);
}

TEST(DeviceList, RefusesWhatItCannotOrMayNotLoad)
{
    struct Case {
        const char* ini;
        const char* log_has;
    } cases[] = {
        {"[386Enh]\ndevice=nosuch.386\n", "LoadFail = nosuch.386 (file not found)"},
        {"[386Enh]\ndevice=../bin/pgroot.386;rm\n", "LoadFail = "},
        {"[386Enh]\ndevice=pgroot.386\ndevice=pgroot.386\n", "(device id already in use)"},
        {"[386Enh]\n", ""},
    };
    for (const Case& c : cases) {
        Loaded loaded = Load(c.ini);
        SCOPED_TRACE(c.ini);
        // An empty log_has is found in any text, so the case without device lines really tests
        // only the device count.
        EXPECT_NE(loaded.log.find(c.log_has), std::string::npos) << loaded.log;
        EXPECT_LE(loaded.list->devices().size(), 1u);
    }
    EXPECT_EQ(Load("[386Enh]\ndevice=nosuch.386\n").list->pm_api_entry(0x28C2), 0u);
}

TEST(DeviceList, StandardModeLoadsNoDeviceAndOnlyTheBootingProgramLogs)
{
    Loaded standard = Load("[386Enh]\ndevice=pgroot.386\n", false);
    EXPECT_TRUE(standard.list->devices().empty());
    EXPECT_EQ(standard.list->pm_api_entry(0x28C2), 0u);
    EXPECT_EQ(standard.logs, 0);

    Loaded later = Load("[386Enh]\ndevice=pgroot.386\n", true, false);
    EXPECT_NE(later.list->find(0x28C2), nullptr);
    EXPECT_EQ(later.logs, 0);
}

TEST(DeviceList, DosOutputStopsAtTheDollarOrAtTheEndOfTheSegment)
{
    std::string out;
    static const BYTE text[] = "ab$cd";
    Real_Mode_Regs regs{};
    regs.eax.b.h = 0x09;
    regs.ds = text;
    regs.edx.x = 0;
    EXPECT_TRUE(win16::vxd::dos_output(regs, out));
    EXPECT_EQ(out, "ab");
    // The string is appended to, not replaced: "ab" from the call before stays and the character
    // in DL follows it.
    regs.eax.b.h = 0x02;
    regs.edx.b.l = 'Z';
    EXPECT_TRUE(win16::vxd::dos_output(regs, out));
    EXPECT_EQ(out, "abZ");
    regs.eax.b.h = 0x4C;
    EXPECT_FALSE(win16::vxd::dos_output(regs, out));
}

} // namespace
