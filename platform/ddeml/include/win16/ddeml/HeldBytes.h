// What many channels of one process may hold together (frames read in part, frames not yet
// written), against one limit. Each channel holds a small allowance of its own outside it, so a
// peer that talks in small frames never waits on the others.
#pragma once

#include <cstddef>

namespace win16::ddeml {

class HeldBytes final {
public:
    explicit HeldBytes(size_t limit) : m_limit(limit) {}
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    // Takes `n` more bytes; false (and nothing taken) when that would pass the limit.
    bool take(size_t n)
    {
        if (n > m_limit - m_used)
            return false;
        m_used += n;
        return true;
    }
    void give(size_t n) { m_used -= n < m_used ? n : m_used; }
    size_t used() const { return m_used; }
    size_t limit() const { return m_limit; }

    // What a channel holds before it draws on the shared limit.
    static constexpr size_t kAllowance = 256 * 1024;

private:
    size_t m_limit;
    size_t m_used = 0;
};

} // namespace win16::ddeml
