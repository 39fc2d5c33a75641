// The virtual devices of the machine, as the VMM of this process keeps them: loaded from the
// [386Enh] device= lines of SYSTEM.INI, initialized, and reachable through INT 2Fh function 1684h
// by their identifiers.
//
// Device files are looked for by their base name only (a device= line may carry a DOS path; its
// directory is ignored), in order in:
//   1. each directory of WIN16_VXD_PATH (separated by ':'),
//   2. the directory of the program's executable (where the build puts pgroot.386).
// Lines naming a built-in device ("*name") are accepted and load nothing. In standard mode no
// device is loaded at all.
//
// Every program loads the devices into itself (a device's API procedure runs in the caller's
// context), runs each one's real-mode initialization and its initialization messages
// (Sys_Critical_Init, Device_Init, Init_Complete); a device that asks to be left out, or fails a
// message, is not loaded. What the real-mode initializations print through DOS goes to the boot
// log, BOOTLOG.TXT in the prefix, once per boot of the machine: the first program after a boot
// that loads the devices appends it, with a LoadStart and a LoadSuccess or LoadFail line for
// each device. (A mark in the machine's real-mode memory, in the intra-application
// communication area at 0040:00F0, tells the programs after it that the log is written.)
#pragma once

#include "win16/vxd/Device.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace win16::vxd {

class DeviceList final {
public:
    struct Options {
        std::vector<std::filesystem::path> search_path;
        const VMM_Services* services = nullptr;
        bool enhanced = true;
        // Receives the boot log text when this program boots the machine; empty: no log.
        std::function<void(const std::string&)> write_boot_log;
    };

    // Loads the devices of `device_lines` (the values of [386Enh] device=, in order).
    DeviceList(const std::vector<std::string>& device_lines, Options options);

    // The devices of this program's machine (win16::vmm::Machine::current()), loaded on first use.
    static DeviceList& current();

    const Device* find(WORD id) const;
    const std::vector<std::unique_ptr<Device>>& devices() const { return m_devices; }

    // INT 2Fh AX = 1684h: the protected-mode API entry of a device, selector:offset, or 0.
    DWORD pm_api_entry(WORD id) const;
    // The device whose API entry `entry` is, or null.
    const Device* device_at_entry(DWORD entry) const;

    // The search path of `current()`.
    static std::vector<std::filesystem::path> default_search_path();

    // Selector of the API entries this VMM hands out; the offset is the device identifier.
    static constexpr WORD kApiEntrySelector = 0x0030; // the machine's API code segment (GDT entry 6)

private:
    void load(const std::string& line, std::string& log);
    std::filesystem::path locate(const std::string& name) const;

    Options m_options;
    std::vector<std::unique_ptr<Device>> m_devices;
};

// Appends what a real-mode initialization prints through INT 21h to the text being gathered.
// Used by the VMM's Exec_Real_Int service; AH = 02h (DL) and AH = 09h (DS:DX up to '$').
bool dos_output(Real_Mode_Regs& regs, std::string& out);
// The VMM's Exec_Real_Int service: INT 21h output while a real-mode initialization runs; any other
// call comes back with the carry set.
void exec_real_int(BYTE interrupt, Real_Mode_Regs* regs);

} // namespace win16::vxd
