// Window handles that are unique across the programs of a desktop, so that `win16ctl` and
// FindWindow can name any window of any program by its HWND alone.
//
// The 16-bit handle space is cut into 255 blocks of 256 handles; a small file in the runtime
// directory records, under a lock, which process holds each block. A block whose process has
// gone is free again. The owner of any handle is therefore one read away.
#pragma once

#include "win16/types.h"

#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace win16::user {

class HandleSpace final {
public:
    explicit HandleSpace(std::filesystem::path file);
    ~HandleSpace();
    HandleSpace(const HandleSpace&) = delete;
    HandleSpace& operator=(const HandleSpace&) = delete;

    HWND allocate();      // 0 when the whole space is taken
    void release(HWND hwnd);

    // The process that holds `hwnd`'s block, if one does and is alive.
    static std::optional<pid_t> owner(const std::filesystem::path& file, HWND hwnd);

private:
    bool claim_block();
    std::filesystem::path m_file;
    std::vector<int> m_blocks;        // blocks this process holds
    std::vector<bool> m_used;         // per handle of the held blocks, by block order
    size_t m_next = 0;
};

} // namespace win16::user
