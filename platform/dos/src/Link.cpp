// _dos_islink: whether a DOS path's last name is a symbolic link of the host, for programs that
// walk a tree and must not be led out of it by one (DOS itself knew no links).
#include "dos.h"

#include "DosFileSystem.h"
#include "DosName.h"

#include <string_view>
#include <sys/stat.h>

using namespace win16::dos;

unsigned _dos_islink(const char* path)
{
    if (!path)
        return 0;
    std::string_view p = path;
    if (p.empty() || p.size() > kMaxDosPath || has_wildcards(p))
        return 0;
    ResolvedPath r = DosFileSystem::current().resolve(p);
    if (r.error || r.host_names.empty())
        return 0; // a drive's root is where its map points, never a link of the tree
    std::filesystem::path host = r.host;
    if (r.trailing_separator)
        host = host.parent_path();
    struct ::stat st {};
    return ::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}
