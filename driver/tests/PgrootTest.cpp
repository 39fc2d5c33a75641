// The PGROOT driver as the VMM sees it: loaded from build/bin/pgroot.386, its descriptor block
// read byte by byte, its procedures reached only through the block.
#include <vxd.h>

#include "win16/testing/TempPrefix.h"

#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// The driver calls the fake services through plain function pointers that carry no context, so
// what they return and what they record live in these globals: a test sets g_dwCR3 before calling
// the API, and reads the banner text and the call count after running the real-mode init.
DWORD g_dwCR3 = 0;
std::string g_strDosOutput;
int g_nInt21Calls = 0;

DWORD FakeGetCR3() { return g_dwCR3; }

// Acts as DOS function 09h only: appends the bytes from ds + dx up to, but not including, '$',
// which is the sole end mark. Here ds is a host pointer, not a paragraph number. Other interrupts
// or functions leave text and count untouched.
void FakeExecRealInt(BYTE bInt, Real_Mode_Regs* pRegs)
{
    if (bInt != 0x21 || pRegs->eax.b.h != 0x09)
        return;
    ++g_nInt21Calls;
    const char* p = reinterpret_cast<const char*>(pRegs->ds + pRegs->edx.x);
    while (*p != '$')
        g_strDosOutput += *p++;
}

const VMM_Services kFakeVMM = {sizeof(VMM_Services), FakeGetCR3, FakeExecRealInt};

class PgrootTest : public ::testing::Test {
protected:
    // Loads the module once for the suite, then stores the fake table through ppServices, which is
    // the address of the driver's own pVMM_Services. Without that store the driver would report
    // CR3 as 0 and skip the banner.
    static void SetUpTestSuite()
    {
        std::string path = win16::testing::program("pgroot.386").string();
        s_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_hModule, nullptr) << dlerror();
        s_pModule = static_cast<const VxD_Module_Record*>(dlsym(s_hModule, "VxD_Module"));
        s_pDDB = static_cast<const VxD_Desc_Block*>(dlsym(s_hModule, "PGROOT_DDB"));
        ASSERT_NE(s_pModule, nullptr);
        ASSERT_NE(s_pDDB, nullptr);
        *s_pModule->ppServices = &kFakeVMM;
    }
    static void TearDownTestSuite()
    {
        if (s_hModule)
            dlclose(s_hModule);
        // s_pModule and s_pDDB point into the module, so they must not be used from here on.
        s_hModule = nullptr;
    }
    void SetUp() override
    {
        // An ASSERT in SetUpTestSuite returns from that function only, so the block is checked
        // again before an address is resolved from it.
        ASSERT_NE(s_pDDB, nullptr);
        m_pfnApi = reinterpret_cast<VxD_API_Proc>(
            VxD_Resolve_Code_Address(s_pDDB, offsetof(VxD_Desc_Block, DDB_PM_API_Proc)));
        ASSERT_NE(m_pfnApi, nullptr);
    }

    static inline void* s_hModule = nullptr;
    static inline const VxD_Module_Record* s_pModule = nullptr;
    static inline const VxD_Desc_Block* s_pDDB = nullptr;
    VxD_API_Proc m_pfnApi = nullptr;
};

// Little-endian, one byte at a time, so alignment does not matter. The cast keeps a top byte of
// 80h or more, as in 0x80000000 at offset 20, out of the sign bit of an int.
DWORD Dword(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | (DWORD)p[3] << 24; }
WORD Word(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

TEST_F(PgrootTest, DescriptorBlockHoldsItsFixedValuesAtTheVmmOffsets)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(s_pDDB);
    EXPECT_EQ(Dword(p + 0), 0u);         // next device
    EXPECT_EQ(Word(p + 4), 0x0300);      // SDK version
    EXPECT_EQ(Word(p + 6), 0x28C2);      // device identifier
    EXPECT_EQ(p[8], 1);                  // major version
    EXPECT_EQ(p[9], 0);                  // minor version
    EXPECT_EQ(Word(p + 10), 0);          // flags
    // The name fills all 8 bytes, padded with spaces and with no terminator, so the length is
    // given explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 12), 8), "PGROOT  ");
    EXPECT_EQ(Dword(p + 20), 0x80000000u); // initialization order
    EXPECT_NE(Dword(p + 24), 0u);        // control procedure
    EXPECT_NE(Dword(p + 28), 0u);        // V86 API procedure
    // Five dwords, at 36, 40, 44, 48 and 52, which end exactly at the block size of 56.
    for (int off = 36; off < 56; off += 4)  // API entries, reference data, service table
        EXPECT_EQ(Dword(p + off), 0u) << "offset " << off;
    EXPECT_EQ(sizeof(VxD_Desc_Block), 56u);
}

TEST_F(PgrootTest, BothApiFieldsNameTheSameProcedureAndTheControlProcedureSucceeds)
{
    void* pV86 = VxD_Resolve_Code_Address(s_pDDB, offsetof(VxD_Desc_Block, DDB_V86_API_Proc));
    EXPECT_EQ(pV86, reinterpret_cast<void*>(m_pfnApi));

    auto pfnControl = reinterpret_cast<VxD_Control_Proc>(
        VxD_Resolve_Code_Address(s_pDDB, offsetof(VxD_Desc_Block, DDB_Control_Proc)));
    ASSERT_NE(pfnControl, nullptr);
    for (DWORD dwMsg : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 0x1Fu, 0xFFFFFFFFu})
        EXPECT_EQ(pfnControl(dwMsg, 1, 0), 0u) << "message " << dwMsg;
}

TEST_F(PgrootTest, ModuleRecordCarriesTheIdentityAndTheOneExport)
{
    EXPECT_EQ(s_pModule->dwSignature, VXD_MODULE_SIGNATURE);
    EXPECT_STREQ(s_pModule->pszModuleName, "PGROOT");
    EXPECT_STREQ(s_pModule->pszDescription, "PGROOT Virtual Device  (Version 1.0)");
    EXPECT_EQ(s_pModule->wDeviceId, 0x28C2);
    EXPECT_EQ(s_pModule->wSdkVersion, 0x0300);
    ASSERT_EQ(s_pModule->cExports, 1);
    EXPECT_STREQ(s_pModule->pExports[0].pszName, "PGROOT_DDB");
    EXPECT_EQ(s_pModule->pExports[0].wOrdinal, 1);
    // The listed name must be one the loader can find, and must lead to the same block.
    EXPECT_EQ(dlsym(s_hModule, s_pModule->pExports[0].pszName), s_pDDB);
}

struct ApiCase {
    DWORD eax, edx, eflags; // before the call
    DWORD cr3;
    DWORD eaxAfter, edxAfter, eflagsAfter;
};

TEST_F(PgrootTest, ApiProcedureWritesOnlyLowHalvesOfEaxAndEdxAndTheCarry)
{
    // Third row traced: CR3 0040F123h splits into DX = 0040h and AX = F123h, so EAX DEAD0001h
    // becomes DEADF123h, EDX BEEF0000h becomes BEEF0040h, and flags A93h lose bit 0. In the last
    // row AX is 0100h, that is 256, and is refused; the upper half of EAX plays no part in the
    // choice.
    const ApiCase cases[] = {
        // function 0: AX := 1, carry cleared (it was set), other flags kept
        {0xABCD0000, 0x11112222, 0x00000247, 0x12345678, 0xABCD0001, 0x11112222, 0x00000246},
        {0x00000000, 0x00000000, 0x00000202, 0x12345678, 0x00000001, 0x00000000, 0x00000202},
        // function 1: DX:AX := CR3 exactly as read (low 12 bits too), upper halves kept
        {0xDEAD0001, 0xBEEF0000, 0x00000A93, 0x0040F123, 0xDEADF123, 0xBEEF0040, 0x00000A92},
        {0x00000001, 0xFFFFFFFF, 0x00000002, 0xFFFFFFFF, 0x0000FFFF, 0xFFFFFFFF, 0x00000002},
        // functions 2 and above: carry set, nothing else changes
        {0x12340002, 0x56789ABC, 0x00000246, 0x12345678, 0x12340002, 0x56789ABC, 0x00000247},
        {0x0000FFFF, 0x00000000, 0x00000001, 0x12345678, 0x0000FFFF, 0x00000000, 0x00000001},
        {0x00010100, 0x00000000, 0x00000000, 0x12345678, 0x00010100, 0x00000000, 0x00000001},
    };
    for (const ApiCase& c : cases) {
        g_dwCR3 = c.cr3;
        Client_Reg_Struc crs;
        // A nonzero fill makes a register that the driver wrongly clears show up in the memcmp
        // below.
        std::memset(&crs, 0x5A, sizeof crs);
        crs.Client_EAX = c.eax;
        crs.Client_EDX = c.edx;
        crs.Client_EFlags = c.eflags;
        // Copied after the inputs are set, so it differs from crs in these three registers alone.
        Client_Reg_Struc expected = crs;
        expected.Client_EAX = c.eaxAfter;
        expected.Client_EDX = c.edxAfter;
        expected.Client_EFlags = c.eflagsAfter;

        m_pfnApi(1, &crs);

        SCOPED_TRACE(testing::Message() << std::hex << "EAX " << c.eax << " EFLAGS " << c.eflags);
        EXPECT_EQ(crs.Client_EAX, c.eaxAfter);
        EXPECT_EQ(crs.Client_EDX, c.edxAfter);
        EXPECT_EQ(crs.Client_EFlags, c.eflagsAfter);
        EXPECT_EQ(std::memcmp(&crs, &expected, sizeof crs), 0) << "another register changed";
    }
}

TEST_F(PgrootTest, RealModeInitPrintsTheBannerThroughDosAndLoadsTheDevice)
{
    // The fake only appends and counts up, so both start afresh here.
    g_strDosOutput.clear();
    g_nInt21Calls = 0;
    Real_Mode_Regs regs{};
    // All ones, so that each zero expected below proves a write. The init clears only the low
    // halves of EAX, EBX and ESI but the whole of EDX, hence .x for three checks and .e for the
    // last.
    regs.eax.e = 0xFFFFFFFF;
    regs.ebx.e = 0xFFFFFFFF;
    regs.esi.e = 0xFFFFFFFF;
    regs.edx.e = 0xFFFFFFFF;
    ASSERT_NE(s_pModule->pfnRealInit, nullptr);
    s_pModule->pfnRealInit(&regs);

    EXPECT_EQ(g_nInt21Calls, 1);
    // Fatal, because the substr below needs at least two characters of output.
    ASSERT_EQ(g_strDosOutput.rfind("PGROOT.386 -- CR3 Access VxD v. 1.0\r\n", 0), 0u) << g_strDosOutput;
    size_t second = std::strlen("PGROOT.386 -- CR3 Access VxD v. 1.0\r\n");
    EXPECT_GT(g_strDosOutput.size(), second + 2);                 // a second line of text
    EXPECT_EQ(g_strDosOutput.substr(g_strDosOutput.size() - 2), "\r\n");
    // The first line break after line one must be the one that ends the text.
    EXPECT_EQ(g_strDosOutput.find("\r\n", second), g_strDosOutput.size() - 2); // exactly two lines
    EXPECT_EQ(regs.eax.x, 0);
    EXPECT_EQ(regs.ebx.x, 0);
    EXPECT_EQ(regs.esi.x, 0);
    EXPECT_EQ(regs.edx.e, 0u);
}

} // namespace
