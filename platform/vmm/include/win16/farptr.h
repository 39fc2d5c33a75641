// Far pointers on the shared machine.
//
// A far pointer is a host pointer into this program's mirror of the linear address space:
// MAKELP(sel, off) is mirror + base(sel) + off, with the segment's pages mapped as the page
// tables say. SELECTOROF and OFFSETOF recover the selector and offset of a pointer that was made
// from a selector (MAKELP, GlobalLock, MAKELP of a window):
//   1. the selector this program last made a pointer with at exactly that linear address, if it
//      still covers it;
//   2. otherwise the LDT selector whose segment holds the linear address, one with exactly that
//      base first, this program's own before others';
//   3. otherwise 0 (and OFFSETOF gives the low 16 bits of the linear address).
// OFFSETOF is the linear address minus the selector's base. A pointer that does not lie in the
// mirror (an ordinary host pointer) gives 0 for both.
#pragma once

#include "win16/types.h"

#ifndef RC_INVOKED

#ifdef __cplusplus
extern "C" {
#endif

LPVOID Win16MakeFarPointer(WORD wSelector, WORD wOffset);
WORD Win16SelectorOf(LPCVOID lp);
WORD Win16OffsetOf(LPCVOID lp);

#ifdef __cplusplus
} // extern "C"
#endif

#define MAKELP(sel, off) Win16MakeFarPointer((WORD)(sel), (WORD)(off))
#define SELECTOROF(lp) Win16SelectorOf((LPCVOID)(lp))
#define OFFSETOF(lp) Win16OffsetOf((LPCVOID)(lp))

#endif // RC_INVOKED
