// The text of a Configure poke, "flags delay path", as any client may send it: read into the
// server's text buffer the way its poke is, split, and handed to the search settings.
#include "ferretsv.h"
#include "fuzz/FuzzPrefix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The path check looks at the drives: those of a prefix of our own.
    win16::fuzz::use_own_prefix();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A poke's text fills at most the buffer, zero-terminated.
    size_t n = size < static_cast<size_t>(cbString) - 1 ? size : static_cast<size_t>(cbString) - 1;
    std::memcpy(szString, data, n);
    szString[n] = '\0';
    WORD wFlags = 0, wDelay = 0;
    LPSTR lpszPath = nullptr;
    ReadConfigureText(szString, &wFlags, &wDelay, &lpszPath);
    if (!lpszPath || lpszPath < szString || lpszPath > szString + n)
        std::abort();
    SetSearchInfo(wFlags, wDelay, lpszPath);
    return 0;
}
