/*
 * Splits a segment descriptor's base and limit across its eight hardware bytes and joins them
 * again.
 */
#include "win16/vmm/Machine.h"

namespace win16::vmm {

Descriptor Descriptor::decode(const uint8_t b[8])
{
    Descriptor d;
    d.base = uint32_t(b[2]) | uint32_t(b[3]) << 8 | uint32_t(b[4]) << 16 | uint32_t(b[7]) << 24;
    uint32_t raw = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[6] & 0x0F) << 16;
    // Page-granular: raw 0x100 means 0x100FFF.
    d.limit = (b[6] & 0x80) ? (raw << 12) | 0xFFF : raw;
    d.access = b[5];
    d.big = (b[6] & 0x40) != 0;
    return d;
}

void Descriptor::encode(uint8_t b[8]) const
{
    // A limit past twenty bits is stored in 4 KB pages, losing its low twelve bits: 0x123456
    // decodes as 0x123FFF.
    bool pages = limit > 0xFFFFF;
    uint32_t raw = pages ? limit >> 12 : limit;
    b[0] = uint8_t(raw);
    b[1] = uint8_t(raw >> 8);
    b[2] = uint8_t(base);
    b[3] = uint8_t(base >> 8);
    b[4] = uint8_t(base >> 16);
    b[5] = access;
    b[6] = uint8_t((raw >> 16) & 0x0F) | (big ? 0x40 : 0) | (pages ? 0x80 : 0);
    b[7] = uint8_t(base >> 24);
}

} // namespace win16::vmm
