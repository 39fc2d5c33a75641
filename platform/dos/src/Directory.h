// One host directory as DOS sees it: its entries in the order the host gives them, each with the
// 8.3 name that DOS shows for it. Host names that are valid 8.3 names appear in capitals; the
// others, and the losers of a case clash (a.txt beside A.TXT), get an alias such as LONGFI~1.TXT.
// The aliases depend only on the set of names in the directory, so they stay the same for the
// same contents and every call resolves them back to the same file.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    const std::vector<Entry>& entries() const { return m_entries; }
    // The entry a DOS path component names: its 8.3 name in any case first, then the exact host
    // name, then the host name without regard to case. None when nothing matches.
    const Entry* lookup(std::string_view component) const;
    // The entry of an exact host name.
    const Entry* by_host_name(std::string_view host_name) const;

private:
    void assign_names();
    void index();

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
class DirectoryCache final {
public:
    explicit DirectoryCache(size_t capacity = 64)
        : m_capacity(capacity)
    {
    }
    std::shared_ptr<const Directory> get(const std::filesystem::path& dir, int& error);

private:
    struct Slot {
        std::shared_ptr<const Directory> directory;
        dev_t dev = 0;
        ino_t ino = 0;
        timespec mtime{};
        timespec ctime{};
        uint64_t last_use = 0;
    };
    size_t m_capacity;
    uint64_t m_clock = 0;
    std::unordered_map<std::string, Slot> m_slots;
};

} // namespace win16::dos
