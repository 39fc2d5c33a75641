// INT 2Fh, the far call to the device entry, DPMI 0800h, SGDT and SLDT as a program calls them,
// on a private desktop whose SYSTEM.INI loads the build's pgroot.386.
#include <dpmi.h>

#include "win16/testing/TempPrefix.h"
#include "win16/vmm/Machine.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using win16::vmm::Machine;

class Dpmi : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_prefix = new win16::testing::TempPrefix;
        // The test runs from the tests directory; the driver lies with the programs.
        setenv("WIN16_VXD_PATH", win16::testing::program("pgroot.386").parent_path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete s_prefix;
        s_prefix = nullptr;
    }
    static inline win16::testing::TempPrefix* s_prefix = nullptr;
};

TEST_F(Dpmi, DeviceEntryCallsPgrootWithTheCallersRegisters)
{
    DWORD entry = Int2F_GetDeviceEntryPoint(0x28C2);
    ASSERT_NE(entry, 0u);
    EXPECT_EQ(Int2F_GetDeviceEntryPoint(0x28C3), 0u);
    EXPECT_EQ(Int2F_GetDeviceEntryPoint(0), 0u);

    CLIENT_REGS regs = {};
    regs.eax = 0xABCD0001;
    regs.edx = 0x12340000;
    regs.ebx = 0x5555AAAA;
    regs.eflags = 0x00000203;
    CallDeviceEntry(entry, &regs);
    DWORD cr3 = Machine::current().cr3();
    EXPECT_EQ(regs.eax, 0xABCD0000u | (cr3 & 0xFFFF));
    EXPECT_EQ(regs.edx, 0x12340000u | (cr3 >> 16));
    EXPECT_EQ(regs.ebx, 0x5555AAAAu);
    EXPECT_EQ(regs.eflags, 0x00000202u);

    regs.eax = 7;
    CallDeviceEntry(entry, &regs);
    EXPECT_EQ(regs.eax, 7u);
    EXPECT_EQ(regs.eflags, 0x00000203u);

    // An entry that names no device: the carry, nothing else.
    CLIENT_REGS before = {};
    before.eax = 1;
    CLIENT_REGS bogus = before;
    CallDeviceEntry(entry + 1, &bogus);
    EXPECT_EQ(bogus.eax, before.eax);
    EXPECT_EQ(bogus.edx, before.edx);
    EXPECT_EQ(bogus.eflags, 1u);
}

TEST_F(Dpmi, TablesAndPhysicalMappingAreTheMachines)
{
    Machine& machine = Machine::current();
    BYTE gdtr[6];
    Sgdt(gdtr);
    EXPECT_EQ(gdtr[0] | gdtr[1] << 8, machine.gdtr().limit);
    EXPECT_EQ(DWORD(gdtr[2] | gdtr[3] << 8 | gdtr[4] << 16) | DWORD(gdtr[5]) << 24, machine.gdtr().base);
    EXPECT_EQ(Sldt(), machine.ldtr());

    DWORD linear = 0;
    ASSERT_TRUE(DPMI_MapPhysical(machine.cr3(), 4096, &linear));
    EXPECT_EQ(linear, *machine.map_physical(machine.cr3(), 4096));
    // The directory read through that linear address is the directory.
    const uint32_t* directory = reinterpret_cast<const uint32_t*>(machine.host_pointer(linear, 4096));
    EXPECT_EQ(directory[512], machine.page_directory_entry(512));

    linear = 0x12345678;
    EXPECT_FALSE(DPMI_MapPhysical(machine.memory_size(), 4096, &linear));
    EXPECT_FALSE(DPMI_MapPhysical(0, 0, &linear));
    EXPECT_EQ(linear, 0x12345678u);
}

} // namespace
