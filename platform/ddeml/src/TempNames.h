// DDEML's short-lived references to the names that a callback receives, released when it returns.
#pragma once

#include "StringTable.h"

#include <string>
#include <vector>

namespace win16::ddeml {

struct TempNames {
    std::vector<HSZ> held;
    HSZ add(const std::string& text)
    {
        HSZ hsz = StringTable::the().add(0, text);
        if (hsz)
            held.push_back(hsz);
        return hsz;
    }
    TempNames() = default;
    TempNames(const TempNames&) = delete;
    TempNames& operator=(const TempNames&) = delete;
    ~TempNames()
    {
        for (HSZ hsz : held)
            StringTable::the().release(0, hsz);
    }
};

} // namespace win16::ddeml
