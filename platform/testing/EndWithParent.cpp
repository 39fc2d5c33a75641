#include "win16/testing/EndWithParent.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace win16::testing {

void end_with_parent(pid_t parent)
{
    // SIGKILL rather than SIGTERM: a program that would ask a question before it closes, or one
    // that is stopped, would otherwise stay.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127);
}

} // namespace win16::testing
