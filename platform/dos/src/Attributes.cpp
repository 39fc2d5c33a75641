/*
 * Translates a host file's status into DOS terms: attribute bits from its type, name and
 * permissions, and a packed 16-bit date and time from a timestamp.
 */
#include "Attributes.h"

#include "dos.h"

#include <unistd.h>

namespace win16::dos {

unsigned attributes_of(std::string_view host_name, const struct stat& st)
{
    unsigned attrib = 0;
    if (S_ISDIR(st.st_mode))
        attrib |= _A_SUBDIR;
    else if (S_ISREG(st.st_mode))
        attrib |= _A_ARCH;
    else
        attrib |= _A_SYSTEM;
    if (!host_name.empty() && host_name.front() == '.' && host_name != "." && host_name != "..")
        attrib |= _A_HIDDEN;
    static const uid_t uid = ::geteuid();
    static const gid_t gid = ::getegid();
    // Just one permission class decides: an owner without the write bit sees the file as read-only
    // even if the group may write. User id 0 needs any one write bit.
    bool writable = uid == 0                 ? (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0
                    : st.st_uid == uid ? (st.st_mode & S_IWUSR) != 0
                    : st.st_gid == gid ? (st.st_mode & S_IWGRP) != 0
                                             : (st.st_mode & S_IWOTH) != 0;
    if (!writable && !S_ISDIR(st.st_mode))
        attrib |= _A_RDONLY;
    return attrib;
}

DosTime dos_time(time_t t)
{
    struct tm tm {};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80)
        return {0, static_cast<uint16_t>((1 << 5) | 1)};
    if (tm.tm_year > 207)
        return {static_cast<uint16_t>((23 << 11) | (59 << 5) | 29),
                static_cast<uint16_t>((127 << 9) | (12 << 5) | 31)};
    DosTime out;
    // Seconds are halved to fit five bits: 13:45:30 packs as 13, 45 and 15, giving 0x6DAF.
    out.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    out.date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return out;
}

} // namespace win16::dos
