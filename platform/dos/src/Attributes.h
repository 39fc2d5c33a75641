// What DOS shows of a host file: its attribute bits and its packed date and time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>
#include <sys/stat.h>

namespace win16::dos {

// _A_* bits for a host entry named `host_name` with status `st`: directories _A_SUBDIR,
// dot-files _A_HIDDEN, files we may not write _A_RDONLY, anything neither file nor directory
// (devices, pipes, sockets) _A_SYSTEM, ordinary files _A_ARCH.
unsigned attributes_of(std::string_view host_name, const struct stat& st);

// Local time as DOS packs it; before 1980 gives 1980-01-01 00:00, after 2107 the last day.
struct DosTime {
    uint16_t time = 0;
    uint16_t date = 0;
};
DosTime dos_time(time_t t);

} // namespace win16::dos
