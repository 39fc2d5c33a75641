// One virtual device, loaded from its .386 shared object: its module record, its descriptor block
// (found through the module's export of ordinal 1) and the procedures the block names.
#pragma once

#include <vxd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace win16::vxd {

class Device final {
public:
    // Loads `file` and checks its module record and descriptor block. On failure returns null
    // and says why in `error`.
    static std::unique_ptr<Device> load(const std::filesystem::path& file, std::string& error);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::filesystem::path& file() const { return m_file; }
    const VxD_Module_Record& module() const { return *m_module; }
    const VxD_Desc_Block& ddb() const { return *m_ddb; }
    WORD id() const { return m_ddb->DDB_Req_Device_Number; }
    std::string name() const; // DDB name without its padding

    // Hands the device the VMM's services; done before any of the calls below.
    void link(const VMM_Services* services) const;

    // Runs the real-mode initialization, if the device has one. Returns AX (0: load the device).
    WORD real_init(Real_Mode_Regs& regs) const;
    // Sends a system control message; true when the device answered with the carry clear.
    bool control(DWORD message, DWORD vm, DWORD edx = 0) const;
    // The API procedures, null when the block names none.
    VxD_API_Proc pm_api() const { return m_pm_api; }
    VxD_API_Proc v86_api() const { return m_v86_api; }

private:
    Device() = default;

    std::filesystem::path m_file;
    void* m_handle = nullptr;
    const VxD_Module_Record* m_module = nullptr;
    const VxD_Desc_Block* m_ddb = nullptr;
    VxD_Control_Proc m_control = nullptr;
    VxD_API_Proc m_pm_api = nullptr;
    VxD_API_Proc m_v86_api = nullptr;
};

} // namespace win16::vxd
