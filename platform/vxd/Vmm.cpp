// The devices of this program's machine: the VMM services they get, the boot log, and the
// device list that INT 2Fh and the far calls use.
#include "win16/core/Prefix.h"
#include "win16/vmm/Machine.h"
#include "win16/vxd/DeviceList.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>

namespace win16::vxd {

namespace {

DWORD machine_cr3()
{
    return vmm::Machine::current().cr3();
}

const VMM_Services kServices = {sizeof(VMM_Services), machine_cr3, exec_real_int};

// The intra-application communication area (0040:00F0, 16 bytes): the mark that the boot log of
// this boot is written.
constexpr uint32_t kBootMarkAddress = 0x4F0;
constexpr char kBootMark[16] = {'V', 'M', 'M', ' ', 'd', 'e', 'v', 'i', 'c', 'e', 's', ' ', 'l', 'o', 'g', 0};

// True for the first program after a boot that asks (the caller holds the machine's lock).
bool first_since_boot(vmm::Machine& machine)
{
    char mark[sizeof kBootMark] = {};
    if (!machine.booted_here() && machine.read_physical(kBootMarkAddress, mark, sizeof mark) &&
        std::memcmp(mark, kBootMark, sizeof mark) == 0)
        return false;
    return machine.write_physical(kBootMarkAddress, kBootMark, sizeof kBootMark);
}

void append_boot_log(const std::string& text, uint32_t memory_kb)
{
    std::filesystem::path file = Prefix::current().root() / "BOOTLOG.TXT";
    // Made private whatever the umask, as every file of the prefix is.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::close(fd);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out)
        return;
    char stamp[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    if (localtime_r(&now, &tm))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    out << "[386Enh] boot " << stamp << ", " << memory_kb << " KB\r\n" << text;
}

} // namespace

DeviceList& DeviceList::current()
{
    static DeviceList* list = [] {
        vmm::Machine& machine = vmm::Machine::current();
        Options options;
        options.search_path = default_search_path();
        options.services = &kServices;
        options.enhanced = machine.enhanced();
        bool log;
        {
            vmm::Machine::Guard guard(machine);
            log = options.enhanced && first_since_boot(machine);
        }
        if (log) {
            uint32_t memory_kb = machine.memory_size() / 1024;
            options.write_boot_log = [memory_kb](const std::string& text) { append_boot_log(text, memory_kb); };
        }
        // Kept until the program ends: a device's procedures must stay loaded while anything
        // may still call them.
        return new DeviceList(machine.devices(), std::move(options));
    }();
    return *list;
}

} // namespace win16::vxd
