// PGROOT: a virtual device that gives Windows programs the value of CR3, the physical address of
// the page directory, which ring-3 code cannot read itself.
//
// API (device 28C2h, the same procedure for V86-mode and protected-mode callers):
//   AX = 0  ->  AX = 1, carry clear
//   AX = 1  ->  DX:AX = CR3, carry clear
//   else    ->  carry set, nothing else changes
// The driver keeps no data, hooks nothing and succeeds for every system control message.

#include <vxd.h>

#define PGROOT_Device_ID 0x28C2
#define PGROOT_Major_Ver 1
#define PGROOT_Minor_Ver 0

#define VXD_EXPORT __attribute__((visibility("default")))

extern "C" {

//--------------------------------------------------------------------------------------------
// Locked 32-bit object: descriptor block, control procedure, API procedure and its functions.
//--------------------------------------------------------------------------------------------

// The VMM's service table, stored by the VMM when it loads the device (the link to the VMM).
static const VMM_Services* pVMM_Services;

typedef void (*PGROOT_API_Function)(Client_Reg_Struc* pcrs);

static void PGROOT_Get_Version(Client_Reg_Struc* pcrs);
static void PGROOT_Get_CR3(Client_Reg_Struc* pcrs);

static const PGROOT_API_Function PGROOT_API_Call_Table[] = {
    PGROOT_Get_Version, // 0
    PGROOT_Get_CR3,     // 1
};
#define PGROOT_API_MAX_FUNCTION (sizeof PGROOT_API_Call_Table / sizeof PGROOT_API_Call_Table[0])

static DWORD PGROOT_Control(DWORD dwMessage, DWORD hVM, DWORD dwEDX)
{
    return 0; // carry clear: success, whatever the message
}

static void PGROOT_API_Proc(DWORD hVM, Client_Reg_Struc* pcrs)
{
    DWORD dwFunction = pcrs->Client_AX; // widened without sign

    if (dwFunction >= PGROOT_API_MAX_FUNCTION) {
        pcrs->Client_EFlags |= CF_MASK;
        return;
    }
    pcrs->Client_EFlags &= ~CF_MASK;
    PGROOT_API_Call_Table[dwFunction](pcrs);
}

// Function 0: AX := 1.
static void PGROOT_Get_Version(Client_Reg_Struc* pcrs)
{
    pcrs->Client_AX = 1;
}

// Function 1: DX:AX := CR3, exactly as read.
static void PGROOT_Get_CR3(Client_Reg_Struc* pcrs)
{
    DWORD dwCR3 = pVMM_Services ? pVMM_Services->Get_CR3() : 0;

    pcrs->Client_DX = HIWORD(dwCR3);
    pcrs->Client_AX = LOWORD(dwCR3);
}

extern VXD_EXPORT const VxD_Desc_Block PGROOT_DDB = {
    0,                                   // DDB_Next
    VXD_SDK_VERSION,                     // DDB_SDK_Version
    PGROOT_Device_ID,                    // DDB_Req_Device_Number
    PGROOT_Major_Ver,                    // DDB_Dev_Major_Version
    PGROOT_Minor_Ver,                    // DDB_Dev_Minor_Version
    0,                                   // DDB_Flags
    {'P', 'G', 'R', 'O', 'O', 'T', ' ', ' '},
    UNDEFINED_INIT_ORDER,                // DDB_Init_Order
    VXD_CODE_ADDRESS(PGROOT_Control, PGROOT_DDB, DDB_Control_Proc),
    VXD_CODE_ADDRESS(PGROOT_API_Proc, PGROOT_DDB, DDB_V86_API_Proc),
    VXD_CODE_ADDRESS(PGROOT_API_Proc, PGROOT_DDB, DDB_PM_API_Proc),
    0,                                   // DDB_V86_API_CSIP
    0,                                   // DDB_PM_API_CSIP
    0,                                   // DDB_Reference_Data
    0,                                   // DDB_Service_Table_Ptr: no VxD services
    0,                                   // DDB_Service_Table_Size
};

//--------------------------------------------------------------------------------------------
// 16-bit object: real-mode initialization, run once before Windows enters protected mode.
//--------------------------------------------------------------------------------------------

static const char PGROOT_Real_Init_Seg[] =
    "PGROOT.386 -- CR3 Access VxD v. 1.0\r\n"
    "Gives Windows programs the physical address of the page directory\r\n"
    "$";
#define Banner_Offset 0

static void PGROOT_Real_Init(Real_Mode_Regs* pRegs)
{
    // mov ah, 9 / mov dx, offset Banner / int 21h, with DS = this segment
    pRegs->eax.b.h = 0x09;
    pRegs->ds = (const BYTE*)PGROOT_Real_Init_Seg;
    pRegs->edx.x = Banner_Offset;
    if (pVMM_Services && pVMM_Services->Exec_Real_Int)
        pVMM_Services->Exec_Real_Int(0x21, pRegs);

    pRegs->eax.x = Device_Load_Ok; // load the device
    pRegs->ebx.x = 0;              // no pages to exclude
    pRegs->esi.x = 0;              // no instance data
    pRegs->edx.e = 0;              // no reference data
}

//--------------------------------------------------------------------------------------------
// Module header: identity, exports and the link slot.
//--------------------------------------------------------------------------------------------

static const VxD_Export PGROOT_Exports[] = {
    {"PGROOT_DDB", 1},
};

extern VXD_EXPORT const VxD_Module_Record VxD_Module = {
    VXD_MODULE_SIGNATURE,
    "PGROOT",
    "PGROOT Virtual Device  (Version 1.0)",
    PGROOT_Device_ID,
    VXD_SDK_VERSION,
    PGROOT_Exports,
    sizeof PGROOT_Exports / sizeof PGROOT_Exports[0],
    PGROOT_Real_Init,
    &pVMM_Services,
};

} // extern "C"
