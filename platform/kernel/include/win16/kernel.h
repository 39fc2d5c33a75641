// KERNEL: the global heap, selectors, strings and wsprintf, ticks, mode flags and Yield.
//
// Global memory handles are LDT selectors of the desktop's shared machine with real descriptors:
// GetSelectorBase(handle) is the block's linear base, and another program of the desktop can
// read a block through its selector. A program's blocks and selectors go when it ends.
#pragma once

#include "win16/types.h"

// GlobalAlloc flags
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_NOCOMPACT 0x0010
#define GMEM_NODISCARD 0x0020
#define GMEM_ZEROINIT 0x0040
#define GMEM_MODIFY 0x0080
#define GMEM_DISCARDABLE 0x0100
#define GMEM_NOT_BANKED 0x1000
#define GMEM_SHARE 0x2000
#define GMEM_DDESHARE 0x2000
#define GMEM_NOTIFY 0x4000
#define GMEM_LOWER GMEM_NOT_BANKED
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// GlobalFlags results (the low byte is the lock count)
#define GMEM_DISCARDED 0x4000
#define GMEM_LOCKCOUNT 0x00FF

// GetWinFlags
#define WF_PMODE 0x0001
#define WF_CPU286 0x0002
#define WF_CPU386 0x0004
#define WF_CPU486 0x0008
#define WF_STANDARD 0x0010
#define WF_WIN286 0x0010
#define WF_ENHANCED 0x0020
#define WF_WIN386 0x0020

#ifndef RC_INVOKED

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- global heap
HGLOBAL GlobalAlloc(UINT wFlags, DWORD dwBytes);
HGLOBAL GlobalReAlloc(HGLOBAL hMem, DWORD dwBytes, UINT wFlags);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);  // TRUE while the block stays locked
HGLOBAL GlobalFree(HGLOBAL hMem); // 0 on success, the handle when it could not be freed
DWORD GlobalSize(HGLOBAL hMem);   // 0 for a bad handle or a discarded block
UINT GlobalFlags(HGLOBAL hMem);
HGLOBAL GlobalDiscard(HGLOBAL hMem);
DWORD GlobalHandle(UINT wSelector); // low word the handle, high word the selector; 0 if none

// ---- selectors
UINT AllocSelector(UINT wTemplate); // a copy of the template's descriptor (0: base 0, limit 0)
UINT FreeSelector(UINT wSelector);  // 0 on success
UINT SetSelectorBase(UINT wSelector, DWORD dwBase);   // the selector, 0 on failure
UINT SetSelectorLimit(UINT wSelector, DWORD dwLimit); // 0
DWORD GetSelectorBase(UINT wSelector);
DWORD GetSelectorLimit(UINT wSelector);
// The selector of this program's data segment (what DS holds), a writable data segment that
// AllocSelector can copy.
UINT GetDataSelector(void);

// ---- strings
LPSTR lstrcpy(LPSTR lpszDest, LPCSTR lpszSrc);
// Copies at most cchMax - 1 characters and always terminates (cchMax > 0).
LPSTR lstrcpyn(LPSTR lpszDest, LPCSTR lpszSrc, int cchMax);
LPSTR lstrcat(LPSTR lpszDest, LPCSTR lpszSrc);
int lstrlen(LPCSTR lpsz);
int lstrcmp(LPCSTR lpsz1, LPCSTR lpsz2);
int lstrcmpi(LPCSTR lpsz1, LPCSTR lpsz2);

// Windows' formatting: %[-][0][width][.precision][l]{s,c,d,i,u,x,X} and %%. Without l, d i u x X
// take an int and format its low 16 bits, as a Win16 int (so -1 with %u is 65535 and 65536 + 5
// with %u is 5); with l they take a 32-bit LONG or DWORD. Output stops at 1024 characters, as in
// Windows; the result is the number of characters written, without the terminating zero.
int wsprintf(LPSTR lpszOut, LPCSTR lpszFormat, ...);
int wvsprintf(LPSTR lpszOut, LPCSTR lpszFormat, va_list args);
// The bounded forms: never write more than cbOut bytes, always terminate (cbOut > 0), return the
// characters written.
int wsprintfn(LPSTR lpszOut, int cbOut, LPCSTR lpszFormat, ...);
int wvsprintfn(LPSTR lpszOut, int cbOut, LPCSTR lpszFormat, va_list args);

// ---- system
DWORD GetTickCount(void);  // milliseconds, wrapping at 32 bits
DWORD GetWinFlags(void);
void Yield(void);

#ifdef __cplusplus
} // extern "C"
#endif

#endif // RC_INVOKED
