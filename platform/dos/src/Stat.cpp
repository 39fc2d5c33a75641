// stat() over DOS paths, filling the 30-byte DOS file-status record.
#include <sys/stat.h>

#define WIN16_DOSSTAT_NO_RENAME
#include "dosstat.h"

#include "DosFileSystem.h"
#include "DosName.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

using namespace win16::dos;

namespace {

bool executable_name(std::string_view dos_name)
{
    size_t dot = dos_name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string ext = to_upper_ascii(dos_name.substr(dot + 1));
    return ext == "EXE" || ext == "COM" || ext == "BAT";
}

int fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

int win16_stat(const char* path, struct win16_stat* buf)
{
    if (!path || !buf)
        return fail(EINVAL);
    std::string_view p = path;
    if (p.empty() || has_wildcards(p))
        return fail(ENOENT);
    if (p.size() > kMaxDosPath)
        return fail(ENAMETOOLONG);
    DosFileSystem& dfs = DosFileSystem::current();
    ResolvedPath r = dfs.resolve(p);
    if (r.error)
        return fail(ENOENT);
    // DOS knows no name with a separator behind it, but for a root (C:\ and \).
    if (r.trailing_separator)
        return fail(ENOENT);
    struct ::stat st {};
    if (::stat(r.host.c_str(), &st) != 0)
        return fail(errno == EACCES ? EACCES : ENOENT);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return fail(ENOENT); // devices, pipes and sockets are no files of a DOS disk
    if (S_ISREG(st.st_mode) && st.st_size > std::numeric_limits<int32_t>::max())
        return fail(EOVERFLOW);

    struct win16_stat out {};
    out.st_dev = static_cast<int16_t>(r.drive);
    out.st_rdev = static_cast<int16_t>(r.drive);
    out.st_ino = 0;
    out.st_nlink = 1;
    bool dir = S_ISDIR(st.st_mode);
    uint16_t mode = dir ? S_IFDIR : S_IFREG;
    mode |= S_IREAD;
    if (dir || ::access(r.host.c_str(), W_OK) == 0)
        mode |= S_IWRITE;
    if (dir || (!r.dos_names.empty() && executable_name(r.dos_names.back())))
        mode |= S_IEXEC;
    // The permission bits of the record repeat for group and others, as the DOS run time has it.
    mode |= static_cast<uint16_t>(((mode & 0700) >> 3) | ((mode & 0700) >> 6));
    out.st_mode = mode;
    out.st_size = dir ? 0 : static_cast<int32_t>(st.st_size);
    auto clamp = [](time_t t) -> uint32_t {
        return t < 0 ? 0 : t > static_cast<time_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(t);
    };
    out.st_atime = clamp(st.st_atim.tv_sec);
    out.st_mtime = clamp(st.st_mtim.tv_sec);
    out.st_ctime = clamp(st.st_ctim.tv_sec);
    std::memcpy(buf, &out, sizeof out);
    return 0;
}
