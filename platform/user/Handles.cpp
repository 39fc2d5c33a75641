/*
 * Gives out window handles from blocks that processes claim in a shared file, where each entry
 * holds the owner's process id or 0. allocate searches the held blocks first and calls claim_block
 * when they are full; the destructor gives the blocks back. Changes to the file happen between
 * opening a LockedTable and its destruction, so reading, choosing and storing are one step to
 * other processes. Use within a block is recorded only in this process's m_used.
 */
#include "Handles.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace win16::user {

namespace {

constexpr int kBlocks = 256;     // block 0 is never handed out: HWND 0x00xx does not exist
constexpr int kPerBlock = 256;

// Signal 0 only tests whether the process exists; EPERM means that it does but belongs to another
// user.
bool alive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The table of block owners, read and written whole under an exclusive lock.
class LockedTable final {
public:
    explicit LockedTable(const std::filesystem::path& file, bool create)
    {
        m_fd = ::open(file.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        ::flock(m_fd, create ? LOCK_EX : LOCK_SH);
        ssize_t n = ::pread(m_fd, m_pids, sizeof m_pids, 0);
        if (n < 0)
            n = 0;
        // A new or short file leaves the remaining entries at 0, which means free.
        for (size_t i = size_t(n) / sizeof(int32_t); i < kBlocks; ++i)
            m_pids[i] = 0;
    }
    ~LockedTable()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    bool ok() const { return m_fd >= 0; }
    int32_t& operator[](int i) { return m_pids[i]; }
    void store() { [[maybe_unused]] ssize_t n = ::pwrite(m_fd, m_pids, sizeof m_pids, 0); }

private:
    int m_fd = -1;
    int32_t m_pids[kBlocks] = {};
};

} // namespace

HandleSpace::HandleSpace(std::filesystem::path file)
    : m_file(std::move(file))
{
}

HandleSpace::~HandleSpace()
{
    if (m_blocks.empty())
        return;
    LockedTable table(m_file, true);
    if (!table.ok())
        return;
    // The process id is compared so that a forked child does not free its parent's blocks.
    for (int block : m_blocks)
        if (table[block] == ::getpid())
            table[block] = 0;
    table.store();
}

bool HandleSpace::claim_block()
{
    LockedTable table(m_file, true);
    if (!table.ok())
        return false;
    // Start after the blocks we hold so that handles are not reused at once.
    int start = m_blocks.empty() ? 1 + (::getpid() % (kBlocks - 1)) : m_blocks.back() + 1;
    for (int n = 0; n < kBlocks - 1; ++n) {
        // Wraps within 1 to 255 and so skips block 0: after block 255, start is 256 and gives 1.
        int block = 1 + (start - 1 + n) % (kBlocks - 1);
        if (table[block] == 0 || (!alive(table[block]) && table[block] != ::getpid())) {
            table[block] = ::getpid();
            table.store();
            m_blocks.push_back(block);
            m_used.resize(m_blocks.size() * kPerBlock, false);
            return true;
        }
    }
    return false;
}

HWND HandleSpace::allocate()
{
    // The second round searches the block that the first one claimed.
    for (int round = 0; round < 2; ++round) {
        size_t total = m_used.size();
        for (size_t n = 0; n < total; ++n) {
            size_t i = (m_next + n) % total;
            if (i % kPerBlock == 0 || m_used[i])
                continue; // the handle ending in 00 is left out: it reads badly
            m_used[i] = true;
            m_next = i + 1;
            // Slot 5 of held block 3 becomes 3 * 256 + 5, or 0x0305.
            return HWND(m_blocks[i / kPerBlock] * kPerBlock + i % kPerBlock);
        }
        if (!claim_block())
            break;
        m_next = (m_blocks.size() - 1) * kPerBlock;
    }
    return 0;
}

// The block stays claimed, and a handle from a block not held here is ignored.
void HandleSpace::release(HWND hwnd)
{
    int block = hwnd / kPerBlock;
    for (size_t b = 0; b < m_blocks.size(); ++b)
        if (m_blocks[b] == block)
            m_used[b * kPerBlock + hwnd % kPerBlock] = false;
}

std::optional<pid_t> HandleSpace::owner(const std::filesystem::path& file, HWND hwnd)
{
    int block = hwnd / kPerBlock;
    if (block == 0)
        return std::nullopt;
    LockedTable table(file, false);
    if (!table.ok())
        return std::nullopt;
    pid_t pid = table[block];
    if (!alive(pid))
        return std::nullopt;
    return pid;
}

} // namespace win16::user
