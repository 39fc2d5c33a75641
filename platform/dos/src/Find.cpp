// _dos_findfirst and _dos_findnext. A search takes the listing of its directory when it starts
// and walks it in the host's order; the find record's reserved bytes carry the number of the
// search, so a copy of the record goes on with the same search, as on DOS.
//
// Each entry's size, date and attributes need its status, one system call per entry. A search
// that is walked quickly (a listing, a copy) gets the status of its next entries in batches,
// taken by a few threads at once; a status older than kFresh is never handed out but taken
// again, and a search walked slowly (the server's one file per idle step) takes each entry's
// status when it comes to it.
#include "Attributes.h"
#include "DosFileSystem.h"
#include "DosName.h"
#include "dos.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace win16::dos;

namespace {

constexpr char kMagic[4] = {'W', '1', '6', 'F'};
constexpr size_t kMaxSearches = 64;

using Clock = std::chrono::steady_clock;
constexpr auto kFresh = std::chrono::milliseconds(50);
constexpr size_t kFirstBatch = 64, kMaxBatch = 1024, kParallelFrom = 128;

struct Status {
    bool ok = false;
    struct stat st {};
};

struct Prefetch {
    std::vector<size_t> index; // entries, in order
    std::vector<Status> status;
    size_t pos = 0;
    size_t batch = kFirstBatch;
    Clock::time_point taken;
    bool slow = false;
};

void take_status(int dir_fd, const std::vector<Directory::Entry>& entries, Prefetch& pf)
{
    pf.status.assign(pf.index.size(), Status{});
    auto work = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k)
            pf.status[k].ok = ::fstatat(dir_fd, entries[pf.index[k]].host_name.c_str(), &pf.status[k].st, 0) == 0;
    };
    size_t n = pf.index.size();
    size_t threads = std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
    if (n < kParallelFrom || threads < 2) {
        work(0, n);
    } else {
        std::vector<std::thread> pool;
        size_t chunk = (n + threads - 1) / threads;
        size_t from = chunk; // the calling thread takes the first chunk
        try {
            for (; from < n; from += chunk)
                pool.emplace_back(work, from, std::min(n, from + chunk));
        } catch (const std::system_error&) {
            work(from, n); // no more threads to be had: the rest here
        }
        work(0, std::min(n, chunk));
        for (auto& t : pool)
            t.join();
    }
    pf.taken = Clock::now();
    pf.pos = 0;
}

// A search's listing offered to the opens of its names, for as long as the search lasts.
struct PassEntry {
    std::string key;
    PassEntry() = default;
    PassEntry(std::string key_, std::shared_ptr<const PassDirectory> dir)
        : key(std::move(key_))
    {
        DosFileSystem::current().passes().begin(key, std::move(dir));
    }
    PassEntry(PassEntry&& o) noexcept
        : key(std::exchange(o.key, {}))
    {
    }
    PassEntry& operator=(PassEntry&& o) noexcept
    {
        std::swap(key, o.key);
        return *this;
    }
    ~PassEntry()
    {
        if (!key.empty())
            DosFileSystem::current().passes().end(key);
    }
};

struct Search {
    std::mutex mutex; // one call at a time on a search; different searches run side by side
    std::shared_ptr<const Directory> listing;
    fs::path dir;
    Pattern pattern{""};
    bool exact = false; // a name without wildcards is looked up as a name, long or short
    const Directory::Entry* exact_entry = nullptr;
    unsigned mask = 0;
    size_t next = 0;
    int dots = 0; // "." and ".." still to give (directories below a drive's root)
    uint64_t started = 0;
    Prefetch prefetch;
    PassEntry pass;
};

// The searches of the program, guarded by their own mutex, held only to find, add or drop one.
struct Searches {
    std::mutex mutex;
    std::map<uint32_t, std::shared_ptr<Search>> table;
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

// Whether an entry may be one the search gives, as far as its name and host type tell.
bool candidate(const Search& s, const Directory::Entry& e)
{
    if (s.exact ? &e != s.exact_entry : !s.pattern.matches(e.dos_name))
        return false;
    // Plain files with no hidden, system or directory bit need no status to be ruled out.
    bool plain = e.type == DT_REG || e.type == DT_LNK || e.type == DT_UNKNOWN;
    if (!(s.mask & _A_SUBDIR) && e.type == DT_DIR)
        return false;
    if (!(s.mask & _A_HIDDEN) && e.host_name.front() == '.')
        return false;
    if (!(s.mask & _A_SYSTEM) && !plain && e.type != DT_DIR)
        return false;
    return true;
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
        size_t i = s.next++;
        const Directory::Entry& e = entries[i];
        if (!candidate(s, e))
            continue;
        struct stat st {};
        bool ok;
        Prefetch& pf = s.prefetch;
        if (pf.pos < pf.index.size() && pf.index[pf.pos] == i && Clock::now() - pf.taken <= kFresh) {
            ok = pf.status[pf.pos].ok;
            st = pf.status[pf.pos].st;
            ++pf.pos;
        } else {
            if (pf.pos < pf.index.size())
                pf.slow = true; // the batch went stale before it was used
            pf.index.clear();
            pf.status.clear();
            pf.pos = 0;
            if (!pf.slow) {
                for (size_t k = i; k < entries.size() && pf.index.size() < pf.batch; ++k)
                    if (candidate(s, entries[k]))
                        pf.index.push_back(k);
                take_status(s.listing->fd(), entries, pf);
                pf.batch = std::min(kMaxBatch, pf.batch * 4);
                ok = pf.status[0].ok;
                st = pf.status[0].st;
                pf.pos = 1;
            } else {
                ok = ::fstatat(s.listing->fd(), e.host_name.c_str(), &st, 0) == 0;
            }
        }
        if (!ok)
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
    std::shared_ptr<Search> gone;
    {
        Searches& all = searches();
        std::lock_guard lock(all.mutex);
        if (auto it = all.table.find(id); it != all.table.end()) {
            gone = std::move(it->second);
            all.table.erase(it);
        }
    }
    if (info)
        std::memset(info->reserved, 0, sizeof info->reserved);
}

} // namespace

unsigned _dos_findfirst(const char* pattern, unsigned attrib, struct _find_t* info)
{
    if (!info)
        return kInvalidAccess;
    DosFileSystem& dfs = DosFileSystem::current();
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
    auto search = std::make_shared<Search>();
    Search& s = *search;
    s.mask = attrib;
    s.dir = where.host;
    if (attrib == _A_VOLID) {
        errno = ENOENT;
        return kNoMoreFiles; // the drives have no volume labels
    }
    int error = 0;
    // The directory as it is now: each search is a new pass over it.
    s.listing = dfs.directory(where.host, error);
    if (!s.listing || s.listing->fd() < 0) {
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
    std::string pass_last;
    if (auto key = PassTable::key_of(pattern, dfs.drives().current_drive(), pass_last)) {
        auto dir = std::make_shared<PassDirectory>();
        dir->listing = s.listing;
        dir->drive = where.drive;
        dir->host = where.host;
        dir->dos_names = where.dos_names;
        dir->host_names = where.host_names;
        s.pass = PassEntry(std::move(*key), std::move(dir));
    }
    std::shared_ptr<Search> evicted;
    uint32_t id;
    {
        std::lock_guard lock(all.mutex);
        if (all.table.size() >= kMaxSearches) {
            // Searches abandoned before their end: the oldest makes room.
            auto oldest = std::min_element(all.table.begin(), all.table.end(), [](const auto& a, const auto& b) {
                return a.second->started < b.second->started;
            });
            evicted = std::move(oldest->second);
            all.table.erase(oldest);
        }
        id = all.next_id++;
        if (all.next_id == 0)
            all.next_id = 1;
        s.started = ++all.clock;
        all.table.emplace(id, std::move(search));
    }
    std::memcpy(info->reserved, kMagic, 4);
    std::memcpy(info->reserved + 4, &id, 4);
    return 0;
}

unsigned _dos_findnext(struct _find_t* info)
{
    if (!info)
        return kInvalidAccess;
    uint32_t id = id_of(info);
    std::shared_ptr<Search> search;
    if (id) {
        Searches& all = searches();
        std::lock_guard lock(all.mutex);
        if (auto it = all.table.find(id); it != all.table.end())
            search = it->second;
    }
    if (!search) {
        errno = ENOENT;
        return kNoMoreFiles;
    }
    bool more;
    {
        std::lock_guard lock(search->mutex);
        more = advance(*search, info);
    }
    if (!more) {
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
    if (uint32_t id = id_of(info))
        forget(id, info);
    return 0;
}
