// Who made a selector or a range: a process, told apart from a later one with the same pid by
// its start time.
#pragma once

#include "MachineHeader.h"

namespace win16::vmm {

// The calling process.
Owner current_owner();
// Its pid, without a system call once current_owner() has run (safe in a signal handler).
int current_pid();
// False once the process has ended (or its pid now names another process).
bool owner_alive(const Owner& owner);
// Stopped (by a signal or a debugger), so that it answers nothing until continued.
bool owner_stopped(const Owner& owner);

} // namespace win16::vmm
