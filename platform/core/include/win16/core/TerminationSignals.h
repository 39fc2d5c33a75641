// SIGTERM, SIGINT and SIGHUP as a request to end, the way closing the program's window is: the
// signal handler only wakes the event pump, which runs the program's termination handler on its
// own thread. The default handler ends the program with exit status 0 through exit(), so its
// exit functions run (names unregistered, blocks given back).
#pragma once

#include <functional>

namespace win16 {

// From now on the three signals reach the termination handler through the pump of the calling
// thread. A second signal that comes before the first was handled (the program does not pump)
// ends the program at once, as the signal would by itself.
void catch_termination_signals();

// From now on a write to a pipe nobody reads any more (standard output piped into head) fails
// with EPIPE instead of killing the program, and asks the program to end as SIGTERM does, so that
// it leaves its desktop in order. Sockets are written with MSG_NOSIGNAL and never raise it.
void end_on_broken_pipe();

// What a termination request does; the user module points it at the program's main window.
void set_termination_handler(std::function<void(int signal)> handler);

} // namespace win16
