// A process a test starts must not outlive the test process, however that ends (a time-out of the
// test runner kills it with SIGKILL, and no destructor runs).
#pragma once

#include <sys/types.h>

namespace win16::testing {

// Called in a child between fork and exec, with the pid the parent had before the fork: the
// kernel kills the child with SIGKILL once the parent's thread that forked it ends, and a parent
// that ended before this call is seen here (the child ends at once). Only async-signal-safe calls.
void end_with_parent(pid_t parent);

} // namespace win16::testing
