// foerr: the texts of the DOS error codes that OpenFile leaves in OFSTRUCT.nErrCode, for the
// "Couldn't open '%s' (%s)." messages of both search programs.
#pragma once

#include <windows.h>

// The text of a DOS error code; "Undefined error" for a code the table lacks. Never fails.
LPCSTR FAR PASCAL OPENFILEERRORMSG(WORD wErrCode);
