// The suite's own windows.h: the Windows 3.1 API that the programs call, as the platform layer
// provides it. Each module declares its part in a header of its own folder.
#pragma once

#include "win16/types.h"

#if __has_include("win16/kernel.h")
#include "win16/kernel.h"
#endif
#if __has_include("win16/farptr.h")
#include "win16/farptr.h"
#endif
#if __has_include("win16/file.h")
#include "win16/file.h"
#endif
#if __has_include("win16/user.h")
#include "win16/user.h"
#endif
