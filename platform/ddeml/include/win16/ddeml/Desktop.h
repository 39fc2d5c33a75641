// Where a prefix's desktop server listens, and how a program reaches it: connect to its socket,
// and when nobody listens, start the server (win16desk) detached and connect again.
#pragma once

#include <filesystem>

namespace win16::ddeml {

// The desktop's socket and lock file, in the prefix's private runtime directory.
std::filesystem::path desktop_socket_path();
std::filesystem::path desktop_lock_path();

// The desktop server program: $WIN16_DESKTOP, else win16desk beside this program, in
// $WIN16_BIN_DIR or in ../bin. Empty when none is found.
std::filesystem::path desktop_program();

// A connected socket to the desktop server of this prefix, whose peer runs as this user; the
// server is started when none runs. -1 when none could be reached.
int connect_desktop();

// One attempt to connect to `socket`; -1 when nobody listens or the peer is another user.
int try_connect(const std::filesystem::path& socket);

// The process of this prefix's desktop server, as the kernel names the peer of its socket; -1
// when none answers. Starts none.
int desktop_server_pid();

} // namespace win16::ddeml
