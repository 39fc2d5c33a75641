// The suite's own windows.h: the Windows 3.1 API that the programs call, as the platform layer
// provides it. Each module declares its part in a header of its own folder:
//   kernel/include/win16/kernel.h    global heap, selectors, strings, wsprintf, ticks, mode flags
//   vmm/include/win16/farptr.h       far pointers: MAKELP, SELECTOROF, OFFSETOF
//   resource/include/win16/resapi.h  LoadString
//   dos/include/win16/file.h         OpenFile, _lopen and friends, GetModuleFileName
//   user/include/win16/user.h        windows, messages, dialogs, controls, menus, message boxes
// ddeml.h, commdlg.h and dos.h are headers of their own, as on Windows.
#pragma once

#include "win16/types.h"

#if __has_include("win16/kernel.h")
#include "win16/kernel.h"
#endif
#if __has_include("win16/farptr.h")
#include "win16/farptr.h"
#endif
#if __has_include("win16/resapi.h")
#include "win16/resapi.h"
#endif
#if __has_include("win16/file.h")
#include "win16/file.h"
#endif
#if __has_include("win16/user.h")
#include "win16/user.h"
#endif
