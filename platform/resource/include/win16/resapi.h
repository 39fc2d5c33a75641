// KERNEL's resource functions and the program's entry point.
#pragma once

#include "win16/types.h"

#ifndef RC_INVOKED

// Copies string `uID` of the module's string table into `lpBuffer`: at most nBufferMax - 1
// bytes and a terminating zero. Returns the number of bytes copied without the zero; 0 when the
// module has no such string (the buffer then holds an empty string).
int LoadString(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int nBufferMax);

// The program's entry point, which each program defines; win16_main calls it with the program's
// instance, no previous instance, the command line after the program's name and SW_SHOWNORMAL.
extern "C++" int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow);

#endif // RC_INVOKED
