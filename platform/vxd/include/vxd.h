// What a virtual device (a .386 file) and the virtual machine manager share on this host: the
// device descriptor block, the client register structure, the system control messages, the
// real-mode initialization registers and the table of VMM services a device may call.
//
// A device is a shared object. Besides its descriptor block (exported by name, ordinal 1) it
// exports one `VxD_Module` record, the counterpart of the module header of a .386 file: module
// name, description, device identifier, SDK version, its export table, the real-mode
// initialization entry and the slot through which the VMM hands it its services.
//
// Code addresses in a descriptor block are 32 bits wide, as the VMM expects. The 32-bit object
// of a device is position independent here, so such an address is stored as the signed distance
// from the field itself to the procedure (`VXD_CODE_ADDRESS` makes one,
// `VxD_Resolve_Code_Address` turns it back into a procedure). 0 stays "no procedure".
#pragma once

#include "win16/types.h"

#define VXD_SDK_VERSION 0x0300
#define UNDEFINED_INIT_ORDER 0x80000000UL

// System control messages, in EAX when the VMM enters a control procedure.
#define Sys_Critical_Init 0x0000
#define Device_Init 0x0001
#define Init_Complete 0x0002
#define Sys_VM_Init 0x0003
#define Sys_VM_Terminate 0x0004
#define System_Exit 0x0005
#define Sys_Critical_Exit 0x0006

// Real-mode initialization results, in AX; No_Fail_Message may be added to an abort.
#define Device_Load_Ok 0x0000
#define Abort_Device_Load 0x0001
#define Abort_Win386_Load 0x0002
#define No_Fail_Message 0x8000

// Flag bits of the client EFLAGS.
#define CF_MASK 0x00000001UL
#define ZF_MASK 0x00000040UL

#ifndef RC_INVOKED

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// A general register as the VMM keeps it: 32 bits, whose low half (and its two bytes) a 16-bit
// store may change alone.
typedef union VxD_Reg32 {
    DWORD e;
    WORD x;
    struct {
        BYTE l;
        BYTE h;
    } b;
} VxD_Reg32;

// The caller's registers, in the VMM's layout (offsets in bytes):
//   EDI 0, ESI 4, EBP 8, (reserved) 12, EBX 16, EDX 20, ECX 24, EAX 28, Error 32, EIP 36,
//   CS 40, EFlags 44, ESP 48, SS 52, ES 56, DS 60, FS 64, GS 68.
typedef struct __attribute__((packed)) Client_Reg_Struc {
    union { DWORD Client_EDI; WORD Client_DI; };
    union { DWORD Client_ESI; WORD Client_SI; };
    union { DWORD Client_EBP; WORD Client_BP; };
    DWORD Client_res0;
    union { DWORD Client_EBX; WORD Client_BX; struct { BYTE Client_BL, Client_BH; }; };
    union { DWORD Client_EDX; WORD Client_DX; struct { BYTE Client_DL, Client_DH; }; };
    union { DWORD Client_ECX; WORD Client_CX; struct { BYTE Client_CL, Client_CH; }; };
    union { DWORD Client_EAX; WORD Client_AX; struct { BYTE Client_AL, Client_AH; }; };
    DWORD Client_Error;
    DWORD Client_EIP;
    WORD Client_CS;
    WORD Client_res1;
    union { DWORD Client_EFlags; WORD Client_Flags; };
    DWORD Client_ESP;
    WORD Client_SS;
    WORD Client_res2;
    WORD Client_ES;
    WORD Client_res3;
    WORD Client_DS;
    WORD Client_res4;
    WORD Client_FS;
    WORD Client_res5;
    WORD Client_GS;
    WORD Client_res6;
} Client_Reg_Struc;

// Procedures a descriptor block names. The control procedure returns the carry flag: 0 (clear)
// for success. The API procedure gets the calling VM's handle and its client registers.
typedef DWORD (*VxD_Control_Proc)(DWORD dwMessage, DWORD hVM, DWORD dwEDX);
typedef void (*VxD_API_Proc)(DWORD hVM, Client_Reg_Struc* pcrs);

// The device descriptor block, in the VMM's layout: 56 bytes.
typedef struct __attribute__((packed)) VxD_Desc_Block {
    DWORD DDB_Next;                // link to the next device, the VMM's
    WORD DDB_SDK_Version;          // 0x0300
    WORD DDB_Req_Device_Number;    // the device identifier
    BYTE DDB_Dev_Major_Version;
    BYTE DDB_Dev_Minor_Version;
    WORD DDB_Flags;
    char DDB_Name[8];              // blank padded, not zero terminated
    DWORD DDB_Init_Order;
    DWORD DDB_Control_Proc;        // code addresses (see above)
    DWORD DDB_V86_API_Proc;
    DWORD DDB_PM_API_Proc;
    DWORD DDB_V86_API_CSIP;        // the VMM's
    DWORD DDB_PM_API_CSIP;         // the VMM's
    DWORD DDB_Reference_Data;
    DWORD DDB_Service_Table_Ptr;
    DWORD DDB_Service_Table_Size;
} VxD_Desc_Block;

// Registers of a real-mode initialization routine and of the DOS calls it makes. A real-mode
// segment register holds, on this host, the address of the segment's first byte, so DS:DX is
// DS + DX.
typedef struct Real_Mode_Regs {
    VxD_Reg32 eax, ebx, ecx, edx, esi, edi;
    WORD flags;
    const BYTE* ds;
    const BYTE* es;
} Real_Mode_Regs;

typedef void (*VxD_Real_Init_Proc)(Real_Mode_Regs* pRegs);

// What the VMM offers a device. A device calls these only through the table the VMM stored in
// its module record before calling the device for the first time.
typedef struct VMM_Services {
    DWORD cbSize;                                     // sizeof(VMM_Services)
    DWORD (*Get_CR3)(void);                           // the page directory's physical address
    void (*Exec_Real_Int)(BYTE bInt, Real_Mode_Regs* pRegs); // an interrupt during real-mode init
} VMM_Services;

typedef struct VxD_Export {
    const char* pszName;
    WORD wOrdinal;
} VxD_Export;

#define VXD_MODULE_SIGNATURE 0x4D44584CUL /* "LXDM" */

// The module record of a device, exported under the name `VxD_Module`.
typedef struct VxD_Module_Record {
    DWORD dwSignature;                     // VXD_MODULE_SIGNATURE
    const char* pszModuleName;             // "PGROOT"
    const char* pszDescription;            // "PGROOT Virtual Device  (Version 1.0)"
    WORD wDeviceId;
    WORD wSdkVersion;
    const VxD_Export* pExports;            // its exports; ordinal 1 is the descriptor block
    WORD cExports;
    VxD_Real_Init_Proc pfnRealInit;        // the 16-bit object's entry, or null
    const VMM_Services** ppServices;       // where the VMM stores its service table
} VxD_Module_Record;

// A code address for a descriptor block field: the distance from the field to the procedure.
#define VXD_CODE_ADDRESS(proc, block, field) \
    ((DWORD)(int32_t)((intptr_t)(proc) - ((intptr_t) & (block) + (intptr_t)offsetof(VxD_Desc_Block, field))))

// The procedure that the code address field at byte `offset` of a block names, or null for 0.
static inline void* VxD_Resolve_Code_Address(const VxD_Desc_Block* pDDB, size_t offset)
{
    const char* pField = (const char*)pDDB + offset;
    DWORD dw;
    memcpy(&dw, pField, sizeof dw);
    if (dw == 0)
        return NULL;
    return (void*)(pField + (int32_t)dw);
}

#ifdef __cplusplus
} // extern "C"

static_assert(sizeof(Client_Reg_Struc) == 72, "client register structure layout");
static_assert(offsetof(Client_Reg_Struc, Client_EBX) == 16, "client register structure layout");
static_assert(offsetof(Client_Reg_Struc, Client_EDX) == 20, "client register structure layout");
static_assert(offsetof(Client_Reg_Struc, Client_EAX) == 28, "client register structure layout");
static_assert(offsetof(Client_Reg_Struc, Client_EFlags) == 44, "client register structure layout");
static_assert(offsetof(Client_Reg_Struc, Client_ES) == 56, "client register structure layout");
static_assert(offsetof(Client_Reg_Struc, Client_GS) == 68, "client register structure layout");

static_assert(sizeof(VxD_Desc_Block) == 56, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_SDK_Version) == 4, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Req_Device_Number) == 6, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Dev_Major_Version) == 8, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Dev_Minor_Version) == 9, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Flags) == 10, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Name) == 12, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Init_Order) == 20, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Control_Proc) == 24, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_V86_API_Proc) == 28, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_PM_API_Proc) == 32, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_V86_API_CSIP) == 36, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_PM_API_CSIP) == 40, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Reference_Data) == 44, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Service_Table_Ptr) == 48, "descriptor block layout");
static_assert(offsetof(VxD_Desc_Block, DDB_Service_Table_Size) == 52, "descriptor block layout");
#endif

#endif // RC_INVOKED
