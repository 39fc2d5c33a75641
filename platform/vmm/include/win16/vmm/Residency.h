// For code that hands a program's buffer to a system call: pages of a machine's mirror that are
// out would make the call fail with EFAULT instead of faulting them in, so they are brought in
// first. Any other host memory is left alone.
#pragma once

#include <cstddef>

namespace win16::vmm {

// Brings in and maps [p, p + size) where it lies in a mirror, writable when `for_writing` (the
// call stores into it). False when a page there does not exist at all (the call would fail on
// it anyway).
bool make_host_range_resident(const void* p, size_t size, bool for_writing);

// How much of a buffer to hand to one system call, so that what was brought in stays in.
constexpr size_t kResidentChunk = 64 * 1024;

} // namespace win16::vmm
