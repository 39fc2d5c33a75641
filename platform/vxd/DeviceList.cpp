/*
 * Turns device lines into loaded devices and gives out the far addresses through which programs
 * reach their protected-mode API. A line passes through file lookup, loading, the duplicate id
 * test, linking, real-mode initialization and three control messages, and the device joins
 * m_devices only if all of them succeed. The results of all lines gather in one log that is handed
 * over once, at the end of construction. An entry address carries the device id in its low half,
 * so device_at_entry() can undo pm_api_entry() without a table of entries.
 */
#include "win16/vxd/DeviceList.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace win16::vxd {

namespace {

// The text that DOS output of a real-mode initialization goes to while it runs.
std::string* g_real_init_output = nullptr;

std::string trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The file name of a device= value: its base name, in lower case, or empty when it is not a
// plain file name.
std::string device_file_name(const std::string& value)
{
    std::string name = value;
    // Any drive and directory are dropped: "C:\WINDOWS\PGROOT.386" becomes "pgroot.386", which is
    // then looked for only in the search path. Lower case is needed because locate() compares it
    // with lowered directory entries.
    size_t cut = name.find_last_of("\\/:");
    if (cut != std::string::npos)
        name = name.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        return {};
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '$')
            return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

} // namespace

// Handles the two DOS output functions chosen by AH: 02h, the character in DL, and 09h, the string
// at DS:DX. False means nothing was written, and exec_real_int() then reports failure through the
// carry flag.
bool dos_output(Real_Mode_Regs& regs, std::string& out)
{
    switch (regs.eax.b.h) {
    case 0x02:
        out += static_cast<char>(regs.edx.b.l);
        return true;
    case 0x09: {
        if (!regs.ds)
            return false;
        // A string without its '$' would run on; a real-mode segment ends after 64 KB.
        const BYTE* p = regs.ds + regs.edx.x;
        // Counting starts at DX, so the limit is the end of the segment: with DX = 0xFFF0 at most
        // 16 characters are taken.
        for (size_t n = regs.edx.x; n < 0x10000 && *p != '$'; ++n, ++p)
            out += static_cast<char>(*p);
        regs.eax.b.l = '$';
        return true;
    }
    default:
        return false;
    }
}

DeviceList::DeviceList(const std::vector<std::string>& device_lines, Options options)
    : m_options(std::move(options))
{
    // Outside enhanced mode the list stays empty, so find() returns null and pm_api_entry()
    // returns 0 for every id.
    if (!m_options.enhanced)
        return;
    std::string log;
    for (const std::string& line : device_lines)
        load(line, log);
    if (m_options.write_boot_log && !log.empty())
        m_options.write_boot_log(log);
}

void DeviceList::load(const std::string& line, std::string& log)
{
    // A DOS file name has no blanks: what follows the first one is a remark ("; ...").
    std::string value = trim(line);
    // Without a blank, find_first_of() gives npos and substr() keeps the whole value.
    value = value.substr(0, value.find_first_of(" \t"));
    if (value.empty() || value[0] == '*' || value[0] == ';')
        return; // built into the VMM
    std::string name = device_file_name(value);
    if (name.empty()) {
        log += "LoadFail = " + value + " (not a device file name)\r\n";
        return;
    }
    log += "LoadStart = " + name + "\r\n";

    fs::path file = locate(name);
    if (file.empty()) {
        log += "LoadFail = " + name + " (file not found)\r\n";
        return;
    }
    std::string error;
    std::unique_ptr<Device> device = Device::load(file, error);
    if (!device) {
        log += "LoadFail = " + name + " (" + error + ")\r\n";
        return;
    }
    // Tested before linking, so a second device with a used id gets neither services nor control.
    // Returning destroys it, which closes its library handle.
    if (find(device->id())) {
        log += "LoadFail = " + name + " (device id already in use)\r\n";
        return;
    }
    // Has to come before real_init(), since the initialization routine may already call the
    // services through this table.
    device->link(m_options.services);

    Real_Mode_Regs regs{};
    std::string output;
    // Points at a local string, so it is set only around the call and cleared before the string
    // goes out of scope. exec_real_int() has no other way to find where the output belongs.
    g_real_init_output = &output;
    WORD result = device->real_init(regs);
    g_real_init_output = nullptr;
    log += output;
    if (!output.empty() && output.back() != '\n')
        log += "\r\n";
    // The mask removes No_Fail_Message: 0x8001 becomes 1 and still aborts the load, while 0x8000
    // alone counts as Device_Load_Ok.
    if ((result & 0x7FFF) != Device_Load_Ok) {
        log += "LoadFail = " + name + " (the device asked not to be loaded)\r\n";
        return;
    }

    constexpr DWORD kSystemVM = 1;
    // Sent in this order, and the first refusal ends the load, so a device that fails Device_Init
    // does not see Init_Complete.
    for (DWORD message : {DWORD(Sys_Critical_Init), DWORD(Device_Init), DWORD(Init_Complete)}) {
        if (!device->control(message, kSystemVM)) {
            log += "LoadFail = " + name + " (initialization failed)\r\n";
            return;
        }
    }
    log += "LoadSuccess = " + name + "\r\n";
    m_devices.push_back(std::move(device));
}

fs::path DeviceList::locate(const std::string& name) const
{
    for (const fs::path& dir : m_options.search_path) {
        if (dir.empty())
            continue;
        std::error_code ec;
        // Lists the directory instead of testing one path, because host file names may differ in
        // case. A directory that cannot be opened yields no entries, and the search goes on with
        // the next one; the earliest directory with a match wins.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
            std::string candidate = entry.path().filename().string();
            std::transform(candidate.begin(), candidate.end(), candidate.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (candidate == name && entry.is_regular_file(ec))
                return entry.path();
        }
    }
    return {};
}

const Device* DeviceList::find(WORD id) const
{
    for (const auto& device : m_devices) {
        if (device->id() == id)
            return device.get();
    }
    return nullptr;
}

// Packs selector and id into one far address: id 0x0033 gives kApiEntrySelector in the high word
// and 0x0033 as the offset. The result is 0 for id 0, for an id not in the list and for a device
// without a protected-mode API.
DWORD DeviceList::pm_api_entry(WORD id) const
{
    const Device* device = id ? find(id) : nullptr;
    if (!device || !device->pm_api())
        return 0;
    return (DWORD(kApiEntrySelector) << 16) | id;
}

const Device* DeviceList::device_at_entry(DWORD entry) const
{
    if ((entry >> 16) != kApiEntrySelector)
        return nullptr;
    const Device* device = find(WORD(entry & 0xFFFF));
    return device && device->pm_api() ? device : nullptr;
}

std::vector<fs::path> DeviceList::default_search_path()
{
    std::vector<fs::path> path;
    if (const char* list = std::getenv("WIN16_VXD_PATH")) {
        std::string text = list;
        size_t start = 0;
        // Ends once start passes the text's length. Empty parts are skipped, so "/a::/b" gives
        // "/a" and "/b".
        while (start <= text.size()) {
            size_t end = text.find(':', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                path.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    std::error_code ec;
    // The program's own directory comes after those of the environment variable, so the latter
    // take precedence.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        path.push_back(exe.parent_path());
#ifdef WIN16_VXD_INSTALL_DIR
        // An installed tree keeps the drivers in a directory of their own (bin/../lib/...).
        path.push_back((exe.parent_path() / WIN16_VXD_INSTALL_DIR).lexically_normal());
#endif
    }
    return path;
}

// Succeeds, with carry clear, only for INT 21h output while a real-mode initialization is running.
// Other interrupts and functions, or a call at another time, set the carry.
void exec_real_int(BYTE interrupt, Real_Mode_Regs* regs)
{
    if (interrupt == 0x21 && regs && g_real_init_output && dos_output(*regs, *g_real_init_output)) {
        regs->flags &= ~WORD(CF_MASK);
        return;
    }
    if (regs)
        regs->flags |= WORD(CF_MASK);
}

} // namespace win16::vxd
