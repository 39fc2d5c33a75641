/*
 * Opens a shared object as a virtual device, checks its module record and descriptor block, and
 * turns the block's self-relative code addresses into callable procedures. A device leaves load()
 * only when every check has passed, so the other methods use m_module and m_ddb without testing
 * them. DeviceList links the service table first, then runs the real-mode initialization, then
 * sends control messages.
 */
#include "win16/vxd/Device.h"

#include <cstring>
#include <dlfcn.h>

namespace win16::vxd {

std::unique_ptr<Device> Device::load(const std::filesystem::path& file, std::string& error)
{
    // Owned from the start, so that each failed check below can return nullptr and leave the
    // destructor to close the library.
    std::unique_ptr<Device> device(new Device);
    device->m_file = file;
    device->m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!device->m_handle) {
        // Kept in a variable because dlerror() clears its state when read; a second call would
        // return null.
        const char* why = dlerror();
        error = why ? why : ("cannot load " + file.string());
        return nullptr;
    }

    auto module = static_cast<const VxD_Module_Record*>(dlsym(device->m_handle, "VxD_Module"));
    if (!module || module->dwSignature != VXD_MODULE_SIGNATURE) {
        error = file.string() + ": not a virtual device (no module record)";
        return nullptr;
    }
    device->m_module = module;

    const char* ddb_name = nullptr;
    // The loop does not stop at a match, so with two exports of ordinal 1 the last one names the
    // block.
    for (WORD i = 0; module->pExports && i < module->cExports; ++i) {
        if (module->pExports[i].wOrdinal == 1)
            ddb_name = module->pExports[i].pszName;
    }
    if (!ddb_name) {
        error = file.string() + ": no export of ordinal 1 (the device descriptor block)";
        return nullptr;
    }
    auto ddb = static_cast<const VxD_Desc_Block*>(dlsym(device->m_handle, ddb_name));
    if (!ddb) {
        error = file.string() + ": export " + ddb_name + " is missing";
        return nullptr;
    }
    if (ddb->DDB_Req_Device_Number != module->wDeviceId) {
        error = file.string() + ": the descriptor block and the module disagree on the device id";
        return nullptr;
    }
    device->m_ddb = ddb;
    // A field of 0 becomes a null procedure. DDB_Control_Proc lies at offset 24, so a stored 0x100
    // resolves to the block's address plus 24 plus 256.
    device->m_control = reinterpret_cast<VxD_Control_Proc>(
        VxD_Resolve_Code_Address(ddb, offsetof(VxD_Desc_Block, DDB_Control_Proc)));
    device->m_pm_api = reinterpret_cast<VxD_API_Proc>(
        VxD_Resolve_Code_Address(ddb, offsetof(VxD_Desc_Block, DDB_PM_API_Proc)));
    device->m_v86_api = reinterpret_cast<VxD_API_Proc>(
        VxD_Resolve_Code_Address(ddb, offsetof(VxD_Desc_Block, DDB_V86_API_Proc)));
    return device;
}

Device::~Device()
{
    if (m_handle)
        dlclose(m_handle);
}

std::string Device::name() const
{
    // The length is passed because the field may lack a terminator; "PGROOT  " comes out as
    // "PGROOT".
    std::string name(m_ddb->DDB_Name, sizeof m_ddb->DDB_Name);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0'))
        name.pop_back();
    return name;
}

void Device::link(const VMM_Services* services) const
{
    if (m_module->ppServices)
        *m_module->ppServices = services;
}

WORD Device::real_init(Real_Mode_Regs& regs) const
{
    if (!m_module->pfnRealInit)
        return Device_Load_Ok;
    m_module->pfnRealInit(&regs);
    return regs.eax.x;
}

bool Device::control(DWORD message, DWORD vm, DWORD edx) const
{
    if (!m_control)
        return true; // a device without a control procedure accepts every message
    return (m_control(message, vm, edx) & CF_MASK) == 0;
}

} // namespace win16::vxd
