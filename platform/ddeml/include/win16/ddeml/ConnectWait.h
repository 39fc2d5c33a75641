// How long DdeConnect waits for the servers the desktop asks on its behalf (and for a node link
// to open): no longer than the caller's own time-out. A program's synchronous transactions set
// it to their time-out; a tool that knows its time-out before it first connects says so here.
// Between 250 ms and 30 s; 30 s until either happens. An extension of this platform, for its
// own tools: the programs never need it.
#pragma once

#include <windows.h>

namespace win16::ddeml {

// False when `instance` is no instance of this thread.
bool set_connect_wait(DWORD instance, DWORD milliseconds);

} // namespace win16::ddeml
