// The fault handlers of this process: SIGSEGV on a page of a machine's mirror brings the page
// in (or maps it on first touch); the shootdown signal drops a page another program evicts.
// Faults elsewhere go on to the handler that was there before (the sanitizers', or the default).
#pragma once

#include <cstddef>

namespace win16::vmm {

class Machine;

// The real-time signal by which an evicting program asks the others to unmap a page.
int shootdown_signal();

// Installs both handlers once per process, and lists `machine` for them.
void register_machine(Machine* machine);
void unregister_machine(Machine* machine);

} // namespace win16::vmm
