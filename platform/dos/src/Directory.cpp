#include "Directory.h"

#include "AliasTable.h"
#include "DosName.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace win16::dos {

Directory::~Directory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::shared_ptr<const Directory> Directory::read(const std::filesystem::path& dir, int& error)
{
    error = 0;
    auto result = std::make_shared<Directory>();
    result->m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (result->m_fd < 0) {
        error = errno;
        return nullptr;
    }
    // The listing reads through a second descriptor: the first stays for openat and fstatat.
    int list_fd = ::fcntl(result->m_fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!d) {
        error = errno;
        if (list_fd >= 0)
            ::close(list_fd);
        return nullptr;
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        result->m_entries.push_back({e->d_name, {}, e->d_type});
        errno = 0;
    }
    int read_error = errno;
    ::closedir(d);
    if (read_error) {
        error = read_error;
        return nullptr;
    }
    if (!result->needs_aliases() || !result->keep_aliases_of_the_desktop())
        result->assign_names();
    result->index();
    return result;
}

bool Directory::needs_aliases() const
{
    std::unordered_set<std::string> upper;
    upper.reserve(m_entries.size());
    for (const auto& e : m_entries)
        if (!is_short_name(e.host_name) || !upper.insert(to_upper_ascii(e.host_name)).second)
            return true;
    return false;
}

bool Directory::keep_aliases_of_the_desktop()
{
    auto table = AliasTable::open(m_fd);
    if (!table)
        return false;
    std::unordered_map<std::string_view, size_t> here;
    here.reserve(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i)
        here.emplace(m_entries[i].host_name, i);
    const auto& records = table->records();
    HandedOut before;
    std::vector<char> keep(records.size(), 1);
    bool dropped = false;
    for (size_t k = 0; k < records.size(); ++k) {
        const auto& r = records[k];
        if (auto it = here.find(r.host_name); it != here.end()) {
            before.held.emplace_back(it->second, &r.alias);
            continue;
        }
        // A name this listing does not have: made since it was read (it keeps its alias), or
        // gone (its alias is free again).
        struct stat st {};
        if (::fstatat(m_fd, r.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            before.reserved.push_back(&r.alias);
        } else {
            keep[k] = 0;
            dropped = true;
        }
    }
    std::vector<size_t> fresh;
    assign_names(&before, &fresh);
    if (!dropped && fresh.empty())
        return true; // the table already says it all
    std::vector<AliasTable::Record> now;
    now.reserve(records.size() + fresh.size());
    for (size_t k = 0; k < records.size(); ++k)
        if (keep[k])
            now.push_back(records[k]);
    for (size_t i : fresh)
        now.push_back({m_entries[i].dos_name, m_entries[i].host_name});
    table->save(now);
    return true;
}

std::shared_ptr<const Directory> Directory::from_names(const std::vector<std::string>& names)
{
    auto result = std::make_shared<Directory>();
    for (const auto& n : names)
        result->m_entries.push_back({n, {}, 0});
    result->assign_names();
    result->index();
    return result;
}

// 16 bits of FNV-1a over the host name: the tail of the aliases in a crowded stem.
static unsigned name_hash(std::string_view name)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return (h ^ (h >> 16)) & 0xFFFF;
}

bool Directory::assign_names(const HandedOut* before, std::vector<size_t>* fresh)
{
    // Every choice below is a function of the set of names (and of the aliases handed out before)
    // alone, never of the host's order.
    std::unordered_set<std::string> taken;
    taken.reserve(m_entries.size() * 2);
    std::unordered_map<std::string_view, size_t> plain; // 8.3 name in capitals: its holder
    plain.reserve(m_entries.size());
    std::vector<size_t> need_alias;
    // An alias handed out before stays with its file; the first in the table's order wins should
    // it ever give one alias twice, or one file two.
    std::vector<char> fixed(m_entries.size(), 0);
    if (before) {
        for (const std::string* alias : before->reserved)
            taken.insert(*alias);
        for (auto [i, alias] : before->held)
            if (!fixed[i] && taken.insert(*alias).second) {
                m_entries[i].dos_name = *alias;
                fixed[i] = 1;
            }
    }
    // Valid 8.3 names keep their own name, unless it was handed out as another file's alias; of
    // names that differ only in case, the first in byte order (capitals sort first) keeps it.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        if (fixed[i])
            continue;
        if (!is_short_name(e.host_name) || taken.count(to_upper_ascii(e.host_name))) {
            need_alias.push_back(i);
            continue;
        }
        e.dos_name = to_upper_ascii(e.host_name);
        auto [it, fresh] = plain.emplace(e.dos_name, i);
        if (fresh)
            continue;
        if (e.host_name < m_entries[it->second].host_name) {
            need_alias.push_back(it->second);
            it->second = i;
        } else {
            need_alias.push_back(i);
        }
    }
    for (auto [name, i] : plain)
        taken.emplace(name);
    for (size_t i : need_alias)
        m_entries[i].dos_name.clear();

    // Aliases, grouped by stem and extension, numbered in host-name order: the first four of a
    // group get ~1 to ~4, later ones a hash of their name (so one more file does not renumber a
    // crowded group), and a running number where even that clashes.
    std::vector<std::pair<AliasBasis, size_t>> bases;
    bases.reserve(need_alias.size());
    for (size_t i : need_alias)
        bases.emplace_back(alias_basis(m_entries[i].host_name), i);
    std::sort(bases.begin(), bases.end(), [this](const auto& a, const auto& b) {
        if (a.first.stem != b.first.stem)
            return a.first.stem < b.first.stem;
        if (a.first.ext != b.first.ext)
            return a.first.ext < b.first.ext;
        return m_entries[a.second].host_name < m_entries[b.second].host_name;
    });
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<size_t>>> groups;
    for (const auto& [basis, i] : bases) {
        if (groups.empty() || groups.back().first.first != basis.stem || groups.back().first.second != basis.ext)
            groups.push_back({{basis.stem, basis.ext}, {}});
        groups.back().second.push_back(i);
    }
    static const char hex[] = "0123456789ABCDEF";
    for (auto& [key, members] : groups) {
        AliasBasis basis{key.first, key.second};
        unsigned next = 1;
        for (size_t pos = 0; pos < members.size(); ++pos) {
            Entry& e = m_entries[members[pos]];
            std::string alias;
            if (pos < 4) {
                while (next <= 4 && !taken.insert(alias = numbered_alias(basis, next)).second)
                    ++next;
                if (next <= 4)
                    ++next;
                else
                    alias.clear();
            }
            if (alias.empty()) {
                unsigned h = name_hash(e.host_name);
                std::string stem = basis.stem.substr(0, 2);
                for (int shift = 12; shift >= 0; shift -= 4)
                    stem += hex[(h >> shift) & 15];
                AliasBasis hashed{stem, basis.ext};
                for (unsigned k = 1; k <= 9; ++k)
                    if (taken.insert(alias = numbered_alias(hashed, k)).second)
                        goto done;
                alias.clear();
                if (next < 5)
                    next = 5;
                while (!taken.insert(alias = numbered_alias(basis, next)).second)
                    ++next;
                ++next;
            }
        done:
            e.dos_name = alias;
        }
    }
    if (fresh)
        *fresh = need_alias;
    return !need_alias.empty();
}

void Directory::index()
{
    m_by_dos.reserve(m_entries.size());
    m_by_host.reserve(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i) {
        m_by_dos.emplace(m_entries[i].dos_name, i);
        m_by_host.emplace(m_entries[i].host_name, i);
    }
}

const Directory::Entry* Directory::lookup(std::string_view component) const
{
    std::string upper = to_upper_ascii(component);
    if (auto it = m_by_dos.find(upper); it != m_by_dos.end())
        return &m_entries[it->second];
    if (auto it = m_by_host.find(component); it != m_by_host.end())
        return &m_entries[it->second];
    std::call_once(m_upper_once, [this] {
        m_upper_names.reserve(m_entries.size());
        for (const auto& e : m_entries)
            m_upper_names.push_back(to_upper_ascii(e.host_name));
        m_by_upper_host.reserve(m_entries.size());
        // Without regard to case, the first host name in byte order wins.
        for (size_t i = 0; i < m_entries.size(); ++i) {
            auto [it, fresh] = m_by_upper_host.emplace(m_upper_names[i], i);
            if (!fresh && m_entries[i].host_name < m_entries[it->second].host_name)
                it->second = i;
        }
    });
    if (auto it = m_by_upper_host.find(upper); it != m_by_upper_host.end())
        return &m_entries[it->second];
    return nullptr;
}

const Directory::Entry* Directory::by_host_name(std::string_view host_name) const
{
    auto it = m_by_host.find(host_name);
    return it == m_by_host.end() ? nullptr : &m_entries[it->second];
}

static bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

DirectoryCache::Shard& DirectoryCache::shard_of(const std::string& key)
{
    return m_shards[std::hash<std::string>{}(key) % kShards];
}

void DirectoryCache::clear()
{
    for (Shard& shard : m_shards) {
        std::unique_lock lock(shard.mutex);
        shard.slots.clear();
    }
}

std::shared_ptr<const Directory> DirectoryCache::get(const std::filesystem::path& dir, int& error)
{
    error = 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return nullptr;
    }
    const std::string& key = dir.native();
    Shard& shard = shard_of(key);
    uint64_t now_use = m_clock.fetch_add(1, std::memory_order_relaxed) + 1;
    {
        std::shared_lock lock(shard.mutex);
        auto it = shard.slots.find(key);
        if (it != shard.slots.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
            same_time(it->second.mtime, st.st_mtim) && same_time(it->second.ctime, st.st_ctim)) {
            it->second.last_use->store(now_use, std::memory_order_relaxed);
            return it->second.directory;
        }
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto directory = Directory::read(dir, error);
    if (!directory)
        return nullptr;
    // A directory changed in the same clock tick as the read may change again without a new
    // timestamp: such a listing is used once, not kept. File systems with nanosecond timestamps
    // take them from a clock that ticks at least every 10 ms; those that store whole seconds
    // (or two, as FAT does) need two seconds.
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    bool coarse = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    int64_t margin = coarse ? 2000000000 : 20000000;
    bool settled = ns(now) - std::max(ns(st.st_ctim), ns(st.st_mtim)) > margin;
    std::unique_lock lock(shard.mutex);
    auto it = shard.slots.find(key);
    if (!settled) {
        if (it != shard.slots.end())
            shard.slots.erase(it);
        return directory;
    }
    if (shard.slots.size() >= m_capacity_per_shard && it == shard.slots.end()) {
        auto oldest = std::min_element(shard.slots.begin(), shard.slots.end(), [](const auto& a, const auto& b) {
            return a.second.last_use->load(std::memory_order_relaxed) <
                   b.second.last_use->load(std::memory_order_relaxed);
        });
        shard.slots.erase(oldest);
    }
    Slot& slot = shard.slots[key];
    slot = {directory, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim,
            std::make_shared<std::atomic<uint64_t>>(now_use)};
    return directory;
}

} // namespace win16::dos
