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

    // Entries are single words read and written atomically: GlobalLock notes pointers without
    // the machine's lock, maybe from two threads at once.
    void note(uint32_t linear, uint16_t selector) { store(slot(linear), pack(linear, selector)); }
    // The selector noted for `linear`, 0 when none is.
    uint16_t find(uint32_t linear) const
    {
        uint64_t e = load(slot(linear));
        return uint32_t(e) == linear ? uint16_t(e >> 32) : 0;
    }
    // Forgets `linear` if it was noted with `selector`.
    void forget(uint32_t linear, uint16_t selector)
    {
        uint64_t expected = pack(linear, selector);
        __atomic_compare_exchange_n(&m_entries[slot(linear)], &expected, uint64_t(0), false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
    }
    void clear()
    {
        for (uint32_t i = 0; i < kEntries; ++i)
            store(i, 0);
    }

private:
    static constexpr uint32_t kBits = 14;
    static constexpr uint32_t kEntries = 1u << kBits;
    static uint64_t pack(uint32_t linear, uint16_t selector) { return uint64_t(selector) << 32 | linear; }
    static uint32_t slot(uint32_t linear) { return (linear * 2654435761u) >> (32 - kBits); }
    uint64_t load(uint32_t i) const { return __atomic_load_n(&m_entries[i], __ATOMIC_RELAXED); }
    void store(uint32_t i, uint64_t e) { __atomic_store_n(&m_entries[i], e, __ATOMIC_RELAXED); }
    std::vector<uint64_t> m_entries; // selector << 32 | linear; 0: empty
};

} // namespace win16::vmm
