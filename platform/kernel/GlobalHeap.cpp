// The global heap: blocks of the shared machine, named by their LDT selectors.
//
// Rules kept here, as Windows 3.1 keeps them:
//   - GlobalSize is the size asked for rounded up to 32 bytes; 0 for a discarded block.
//   - A block made with 0 bytes, or discarded, keeps its handle; GlobalLock gives NULL for it and
//     GlobalFlags has GMEM_DISCARDED. GlobalReAlloc with a size gives it memory again.
//   - GlobalReAlloc keeps the contents and zero-fills what the block gains with GMEM_ZEROINIT.
//     A locked block is never moved (the pointers to it stay good); it grows in place or not at
//     all. A size of 0 discards the block (refused while locked).
//   - GlobalFree frees a block whatever its lock count.
//   - Every lock counts; GlobalFlags shows the count in its low byte.
//   - A block of any size is one selector: its descriptor's 32-bit limit (page-granular above
//     1 MB) covers it all, and its pointer is flat, so no tiling of 64 KB selectors is needed.
//   - Handles are plain selectors, so any program of the desktop may lock or free a block whose
//     handle it was given, as under Windows 3.1.
//   - A small block that its own program frees is kept by that program for its next allocations
//     (the machine takes it back when memory runs short); to every call it is freed.
#include <windows.h>

#include "win16/vmm/Machine.h"

#include <algorithm>

using win16::vmm::Machine;

static Machine& machine()
{
    return Machine::current();
}

// Flags a block keeps.
static constexpr UINT kKeptFlags = GMEM_MOVEABLE | GMEM_DISCARDABLE | GMEM_ZEROINIT | GMEM_DDESHARE | GMEM_NODISCARD;

extern "C" HGLOBAL GlobalAlloc(UINT wFlags, DWORD dwBytes)
{
    Machine& m = machine();
    uint16_t flags = uint16_t(wFlags & kKeptFlags);
    // A small block this program freed lately, if one fits: no trip through the machine's lock.
    if (HGLOBAL reused = m.reuse_block(dwBytes, flags))
        return reused;
    return m.allocate_block(dwBytes, flags);
}

extern "C" HGLOBAL GlobalReAlloc(HGLOBAL hMem, DWORD dwBytes, UINT wFlags)
{
    Machine& m = machine();
    Machine::Guard guard(m);
    auto block = m.block(hMem);
    if (!block)
        return 0;
    if (wFlags & GMEM_MODIFY) {
        uint16_t flags = block->flags;
        if (wFlags & GMEM_DISCARDABLE)
            flags |= GMEM_DISCARDABLE;
        else
            flags &= uint16_t(~GMEM_DISCARDABLE);
        if (wFlags & GMEM_MOVEABLE) // a fixed block may become moveable, never the reverse
            flags |= GMEM_MOVEABLE;
        return m.set_block_flags(hMem, flags) ? hMem : 0;
    }
    if (dwBytes == 0)
        return m.discard_block(hMem) ? hMem : 0;
    bool may_move = (wFlags & GMEM_MOVEABLE) || (block->flags & GMEM_MOVEABLE);
    return m.resize_block(hMem, dwBytes, (wFlags & GMEM_ZEROINIT) != 0, may_move) ? hMem : 0;
}

extern "C" LPVOID GlobalLock(HGLOBAL hMem)
{
    if (!hMem)
        return NULL;
    Machine& m = machine();
    if (uint8_t* p = m.lock_block(hMem))
        return p;
    // A selector that is no block gives its segment, as Windows gives selector:0.
    return m.is_plain_selector(hMem) ? m.far_pointer(hMem, 0) : NULL;
}

extern "C" BOOL GlobalUnlock(HGLOBAL hMem)
{
    return machine().unlock_block(hMem) > 0;
}

extern "C" HGLOBAL GlobalFree(HGLOBAL hMem)
{
    Machine& m = machine();
    return m.cache_block(hMem) || m.free_block(hMem) ? 0 : hMem;
}

extern "C" DWORD GlobalSize(HGLOBAL hMem)
{
    auto block = machine().block(hMem);
    return block ? block->size : 0;
}

extern "C" UINT GlobalFlags(HGLOBAL hMem)
{
    auto block = machine().block(hMem);
    if (!block)
        return 0;
    UINT flags = UINT(std::min<uint16_t>(block->locks, GMEM_LOCKCOUNT));
    flags |= block->flags & GMEM_DISCARDABLE;
    if (block->discarded)
        flags |= GMEM_DISCARDED;
    return flags;
}

extern "C" HGLOBAL GlobalDiscard(HGLOBAL hMem)
{
    return machine().discard_block(hMem) ? hMem : 0;
}

extern "C" DWORD GlobalHandle(UINT wSelector)
{
    if (!machine().block(wSelector))
        return 0;
    return MAKELONG(wSelector, wSelector);
}
