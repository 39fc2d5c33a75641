// The selector each far pointer of this program was made with, by the pointer's linear address:
// what SELECTOROF answers first. A fixed table, so that making and dropping a pointer never
// allocates; a pointer whose entry another one took is looked up the slow way.
#pragma once

#include <cstdint>
#include <vector>

namespace win16::vmm {

class PointerMemo final {
public:
    PointerMemo() : m_entries(kEntries) {}

    void note(uint32_t linear, uint16_t selector) { m_entries[slot(linear)] = Entry{linear, selector}; }
    // The selector noted for `linear`, 0 when none is.
    uint16_t find(uint32_t linear) const
    {
        const Entry& e = m_entries[slot(linear)];
        return e.selector && e.linear == linear ? e.selector : 0;
    }
    // Forgets `linear` if it was noted with `selector`.
    void forget(uint32_t linear, uint16_t selector)
    {
        Entry& e = m_entries[slot(linear)];
        if (e.linear == linear && e.selector == selector)
            e = Entry{};
    }
    void clear() { m_entries.assign(kEntries, Entry{}); }

private:
    static constexpr uint32_t kBits = 14;
    static constexpr uint32_t kEntries = 1u << kBits;
    struct Entry {
        uint32_t linear = 0;
        uint16_t selector = 0;
    };
    static uint32_t slot(uint32_t linear) { return (linear * 2654435761u) >> (32 - kBits); }
    std::vector<Entry> m_entries;
};

} // namespace win16::vmm
