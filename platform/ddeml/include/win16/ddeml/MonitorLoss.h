// Monitor events are best effort: a program whose desktop server does not read them drops them
// (its own conversations and names go on), and tells the monitors how many with its next event.
// An extension of this platform, for monitors such as `dde monitor`.
#pragma once

#include <windows.h>

namespace win16::ddeml {

// For a monitor instance: the events its programs have lost since it began; 0 for any other.
DWORD monitor_events_lost(DWORD instance);

} // namespace win16::ddeml
