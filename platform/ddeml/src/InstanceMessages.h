// What the parts of an instance share: the frames they write and small helpers for names.
#pragma once

#include "StringTable.h"
#include "win16/ddeml/Wire.h"
#include "win16/core/EventLoop.h"

#include <windows.h>
#include <ddeml.h>

#include <chrono>
#include <string>

namespace win16::ddeml {

using Clock = EventLoop::Clock;

inline Writer desk(DeskMsg kind) { return Writer(static_cast<uint8_t>(kind)); }
inline Writer conv_msg(ConvMsg kind) { return Writer(static_cast<uint8_t>(kind)); }

inline std::string name_of(HSZ hsz)
{
    const std::string* text = StringTable::the().text(hsz);
    return text ? *text : std::string();
}

inline CONVCONTEXT default_context()
{
    CONVCONTEXT cc {};
    cc.cb = sizeof(CONVCONTEXT);
    cc.iCodePage = CP_WINANSI;
    return cc;
}

} // namespace win16::ddeml
