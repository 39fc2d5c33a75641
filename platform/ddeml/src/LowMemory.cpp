#include "Instance.h"

#include <cstdio>
#include <sys/mman.h>

namespace win16::ddeml {

namespace {

constexpr size_t kSlots = 256;

// Callback arguments are 32 bits wide; a pointer handed through one must have an address that
// fits. The slots live in one page mapped low in the address space.
CONVCONTEXT* low_page()
{
    static CONVCONTEXT* page = [] {
        size_t size = kSlots * sizeof(CONVCONTEXT);
        void* p = MAP_FAILED;
#ifdef MAP_32BIT
        p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#endif
        for (uintptr_t hint = 0x10000000; p == MAP_FAILED && hint < 0xF0000000u; hint += 0x10000000) {
            void* q = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (q == MAP_FAILED)
                continue;
            if (reinterpret_cast<uintptr_t>(q) + size <= 0xFFFFFFFFu) {
                p = q;
                break;
            }
            munmap(q, size);
        }
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "ddeml: no low memory for conversation contexts; connects carry none\n");
            return static_cast<CONVCONTEXT*>(nullptr);
        }
        return static_cast<CONVCONTEXT*>(p);
    }();
    return page;
}

} // namespace

CONVCONTEXT* low_context(int depth)
{
    CONVCONTEXT* page = low_page();
    if (!page || depth < 0 || static_cast<size_t>(depth) >= kSlots)
        return nullptr;
    return page + depth;
}

} // namespace win16::ddeml
