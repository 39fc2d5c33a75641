// Where the automation sockets live and whether the program behind one is still there.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <sys/un.h>

namespace win16::user::automation {

std::filesystem::path socket_of(pid_t pid);
// The pid of a socket named as ours are ("user-<pid>.sock"), or 0 for any other name.
pid_t socket_pid(const std::string& name);
// True when process `pid` is no more: gone, or ended and not yet reaped by its parent.
bool owner_gone(pid_t pid);
// A socket left behind by a program that was killed (its exit handlers never ran) goes, once
// it is plain that nobody will serve it again.
void remove_if_stale(pid_t pid);
// False when the path does not fit a socket address.
bool fill_address(sockaddr_un& addr, const std::filesystem::path& path);

} // namespace win16::user::automation
