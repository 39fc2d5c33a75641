// One host directory as DOS sees it: its entries in the order the host gives them, each with the
// 8.3 name that DOS shows for it. Host names that are valid 8.3 names appear in capitals; the
// others, and the losers of a case clash (a.txt beside A.TXT), get an alias such as LONGFI~1.TXT.
// The aliases depend only on the set of names in the directory, so they stay the same for the
// same contents and every call resolves them back to the same file.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace win16::dos {

class Directory final {
public:
    struct Entry {
        std::string host_name;
        std::string dos_name;
        unsigned char type = 0; // d_type of the host entry (DT_UNKNOWN when the host does not say)
    };

    // Reads the directory; returns the errno of the failure (0 on success).
    static std::shared_ptr<const Directory> read(const std::filesystem::path& dir, int& error);
    // For tests and tools: a directory made of these names, in this order.
    static std::shared_ptr<const Directory> from_names(const std::vector<std::string>& names);

    Directory() = default;
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    const std::vector<Entry>& entries() const { return m_entries; }
    // A descriptor of the directory that was read (-1 for one made of names), so that a name of
    // the listing opens with openat and no second walk of the path.
    int fd() const { return m_fd; }
    // The entry a DOS path component names: its 8.3 name in any case first, then the exact host
    // name, then the host name without regard to case. None when nothing matches.
    const Entry* lookup(std::string_view component) const;
    // The entry of an exact host name.
    const Entry* by_host_name(std::string_view host_name) const;

private:
    // The aliases handed out before: those of entries of this listing (entry, alias, in the
    // table's order), and those that names outside it (made since it was read) still hold.
    struct HandedOut {
        std::vector<std::pair<size_t, const std::string*>> held;
        std::vector<const std::string*> reserved;
    };
    // Names every entry. Returns whether any entry needed an alias that `before` did not give;
    // `fresh` gets those entries.
    bool assign_names(const HandedOut* before = nullptr, std::vector<size_t>* fresh = nullptr);
    // Whether some name is no 8.3 name, or two differ only in case.
    bool needs_aliases() const;
    // Names the listing in agreement with the aliases the desktop has handed out before; false
    // when the desktop keeps none (no runtime directory), and nothing was named.
    bool keep_aliases_of_the_desktop();
    void index();

    int m_fd = -1;
    // Keys view the names of m_entries, which never change once the listing is made.
    std::vector<Entry> m_entries;
    std::unordered_map<std::string_view, size_t> m_by_dos;
    std::unordered_map<std::string_view, size_t> m_by_host;
    // Made on the first lookup that needs it: most lookups end at the 8.3 name.
    mutable std::once_flag m_upper_once;
    mutable std::vector<std::string> m_upper_names;
    mutable std::unordered_map<std::string_view, size_t> m_by_upper_host;
};

// Directories read recently, kept while the host directory is unchanged. A listing is trusted
// again only when the directory's change time lies well before the moment it was read (more than
// the granularity of its timestamps), so that a change in the same clock tick as the read can
// never hide behind an equal timestamp.
//
// Any number of threads use it at once: the slots are spread over shards, each behind a lock that
// readers share; a directory is read with no lock held, and only putting the new listing in place
// takes its shard's lock alone.
class DirectoryCache final {
public:
    explicit DirectoryCache(size_t capacity = 64)
        : m_capacity_per_shard(std::max<size_t>(1, (capacity + kShards - 1) / kShards))
    {
    }
    std::shared_ptr<const Directory> get(const std::filesystem::path& dir, int& error);
    // Forgets every listing (the drives changed).
    void clear();

private:
    static constexpr size_t kShards = 16;
    struct Slot {
        std::shared_ptr<const Directory> directory;
        dev_t dev = 0;
        ino_t ino = 0;
        timespec mtime{};
        timespec ctime{};
        std::shared_ptr<std::atomic<uint64_t>> last_use;
    };
    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::string, Slot> slots;
    };
    Shard& shard_of(const std::string& key);

    size_t m_capacity_per_shard;
    std::atomic<uint64_t> m_clock{0};
    std::array<Shard, kShards> m_shards;
};

} // namespace win16::dos
