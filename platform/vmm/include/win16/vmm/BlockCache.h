// The blocks this program has freed and keeps for its next allocations: which LDT records they
// are and how much storage each holds. Only a list; the records themselves, in the machine's
// header, say whether an entry is still good (see BlockCache.cpp).
#pragma once

#include <cstdint>

namespace win16::vmm {

class BlockCache final {
public:
    static constexpr uint32_t kEntries = 16;
    // Largest block kept: "small" blocks, a few pages at most.
    static constexpr uint32_t kLargestBlock = 16384;

    struct Entry {
        uint16_t index = 0;    // LDT record
        bool small = false;    // granules of a slab page, else whole pages
        uint32_t capacity = 0; // bytes of storage
    };

    uint32_t count() const { return m_count; }
    uint32_t bytes() const { return m_bytes; }
    const Entry& operator[](uint32_t i) const { return m_entries[i]; }

    bool has_room(uint32_t capacity, uint32_t budget) const
    {
        return m_count < kEntries && m_bytes + capacity <= budget;
    }
    void push(const Entry& entry)
    {
        m_entries[m_count++] = entry;
        m_bytes += entry.capacity;
    }
    // Drops entry `i`; the last entry takes its place.
    void remove(uint32_t i)
    {
        m_bytes -= m_entries[i].capacity;
        m_entries[i] = m_entries[--m_count];
    }
    void clear() { m_count = m_bytes = 0; }

    // The machine's take-back count this list was last checked against.
    uint32_t epoch = 0;

private:
    Entry m_entries[kEntries];
    uint32_t m_count = 0;
    uint32_t m_bytes = 0;
};

} // namespace win16::vmm
