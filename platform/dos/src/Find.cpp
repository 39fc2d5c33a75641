// _dos_findfirst and _dos_findnext. A search takes the listing of its directory when it starts
// and walks it in the host's order; the find record's reserved bytes carry the number of the
// search, so a copy of the record goes on with the same search, as on DOS.
#include "Attributes.h"
#include "DosFileSystem.h"
#include "DosName.h"
#include "dos.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace win16::dos;

namespace {

constexpr char kMagic[4] = {'W', '1', '6', 'F'};
constexpr size_t kMaxSearches = 64;

struct Search {
    std::shared_ptr<const Directory> listing;
    fs::path dir;
    Pattern pattern{""};
    bool exact = false; // a name without wildcards is looked up as a name, long or short
    const Directory::Entry* exact_entry = nullptr;
    unsigned mask = 0;
    size_t next = 0;
    int dots = 0; // "." and ".." still to give (directories below a drive's root)
    uint64_t started = 0;
};

struct Searches {
    std::map<uint32_t, Search> table;
    uint32_t next_id = 1;
    uint64_t clock = 0;
};

Searches& searches()
{
    static Searches s;
    return s;
}

uint32_t id_of(const _find_t* info)
{
    if (std::memcmp(info->reserved, kMagic, 4) != 0)
        return 0;
    uint32_t id;
    std::memcpy(&id, info->reserved + 4, 4);
    return id;
}

bool wanted(unsigned attrib, unsigned mask)
{
    // Read-only and archive never keep an entry out; hidden, system and directory entries need
    // their bit in the mask.
    return (attrib & (_A_HIDDEN | _A_SYSTEM | _A_SUBDIR) & ~mask) == 0;
}

void fill(_find_t* info, const std::string& dos_name, unsigned attrib, const struct stat& st)
{
    info->attrib = static_cast<char>(attrib);
    DosTime t = dos_time(st.st_mtime);
    info->wr_time = t.time;
    info->wr_date = t.date;
    info->size = S_ISDIR(st.st_mode) ? 0 : static_cast<long>(st.st_size);
    std::memset(info->name, 0, sizeof info->name);
    std::memcpy(info->name, dos_name.data(), std::min(dos_name.size(), sizeof info->name - 1));
}

// The next entry of `s` into `info`; false at the end.
bool advance(Search& s, _find_t* info)
{
    while (s.dots > 0) {
        const char* name = s.dots == 2 ? "." : "..";
        --s.dots;
        struct stat st {};
        fs::path p = s.dots == 1 ? s.dir : s.dir.parent_path();
        if (s.pattern.matches(name) && ::stat(p.c_str(), &st) == 0) {
            fill(info, name, _A_SUBDIR, st);
            return true;
        }
    }
    const auto& entries = s.listing->entries();
    while (s.next < entries.size()) {
        const Directory::Entry& e = entries[s.next++];
        if (s.exact ? &e != s.exact_entry : !s.pattern.matches(e.dos_name))
            continue;
        // Plain files with no hidden, system or directory bit need no status to be ruled out.
        bool plain = e.type == DT_REG || e.type == DT_LNK || e.type == DT_UNKNOWN;
        if (!(s.mask & _A_SUBDIR) && e.type == DT_DIR)
            continue;
        if (!(s.mask & _A_HIDDEN) && e.host_name.front() == '.')
            continue;
        if (!(s.mask & _A_SYSTEM) && !plain && e.type != DT_DIR)
            continue;
        struct stat st {};
        if (::stat((s.dir / e.host_name).c_str(), &st) != 0)
            continue; // a dangling link, or gone since the listing was taken
        unsigned attrib = attributes_of(e.host_name, st);
        if (!wanted(attrib, s.mask))
            continue;
        fill(info, e.dos_name, attrib, st);
        return true;
    }
    return false;
}

void forget(uint32_t id, _find_t* info)
{
    searches().table.erase(id);
    if (info)
        std::memset(info->reserved, 0, sizeof info->reserved);
}

} // namespace

unsigned _dos_findfirst(const char* pattern, unsigned attrib, struct _find_t* info)
{
    if (!info)
        return kInvalidAccess;
    DosFileSystem& dfs = DosFileSystem::current();
    std::lock_guard lock(dfs.mutex());
    Searches& all = searches();
    if (uint32_t old = id_of(info))
        forget(old, info);
    std::memset(info, 0, sizeof *info);
    if (!pattern) {
        errno = ENOENT;
        return kFileNotFound;
    }
    std::string last;
    ResolvedPath where = dfs.resolve_pattern(pattern, last);
    if (where.error) {
        errno = ENOENT;
        return static_cast<unsigned>(where.error);
    }
    Search s;
    s.mask = attrib;
    s.dir = where.host;
    if (attrib == _A_VOLID) {
        errno = ENOENT;
        return kNoMoreFiles; // the drives have no volume labels
    }
    int error = 0;
    s.listing = dfs.directory(where.host, error);
    if (!s.listing) {
        errno = ENOENT;
        return error == EACCES ? kAccessDenied : kPathNotFound;
    }
    s.pattern = Pattern(last);
    if (!s.pattern.has_wildcards() && last != "." && last != "..") {
        s.exact = true;
        s.exact_entry = s.listing->lookup(last);
    }
    if ((attrib & _A_SUBDIR) && !where.host_names.empty())
        s.dots = 2;
    if (!advance(s, info)) {
        errno = ENOENT;
        return kNoMoreFiles;
    }
    if (all.table.size() >= kMaxSearches) {
        // Searches abandoned before their end: the oldest makes room.
        auto oldest = std::min_element(all.table.begin(), all.table.end(), [](const auto& a, const auto& b) {
            return a.second.started < b.second.started;
        });
        all.table.erase(oldest);
    }
    uint32_t id = all.next_id++;
    if (all.next_id == 0)
        all.next_id = 1;
    s.started = ++all.clock;
    all.table.emplace(id, std::move(s));
    std::memcpy(info->reserved, kMagic, 4);
    std::memcpy(info->reserved + 4, &id, 4);
    return 0;
}

unsigned _dos_findnext(struct _find_t* info)
{
    if (!info)
        return kInvalidAccess;
    DosFileSystem& dfs = DosFileSystem::current();
    std::lock_guard lock(dfs.mutex());
    uint32_t id = id_of(info);
    auto it = id ? searches().table.find(id) : searches().table.end();
    if (it == searches().table.end()) {
        errno = ENOENT;
        return kNoMoreFiles;
    }
    if (!advance(it->second, info)) {
        forget(id, info);
        errno = ENOENT;
        return kNoMoreFiles;
    }
    return 0;
}

unsigned _dos_findclose(struct _find_t* info)
{
    if (!info)
        return kInvalidAccess;
    DosFileSystem& dfs = DosFileSystem::current();
    std::lock_guard lock(dfs.mutex());
    if (uint32_t id = id_of(info))
        forget(id, info);
    return 0;
}
