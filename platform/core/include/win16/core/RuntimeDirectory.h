// The runtime directory of a desktop belongs to the programs that use it. Each program holds a
// shared lock on its "programs.lock" for as long as it runs (the kernel drops it however the
// program ends); the last one out, the one that can take the lock exclusively, removes the
// directory with the machine's memory and the sockets in it. A program that finds the runtime
// directory of another desktop with no program left in it removes that one too.
#pragma once

#include <filesystem>

namespace win16 {

// Makes `dir` (private to this user) and marks this process as one of its programs until it
// exits. The first call of a process also removes the abandoned desktops beside it.
void join_runtime_dir(const std::filesystem::path& dir);

// Ends this process's part in `dir` early (a test fixture done with its desktop) and removes the
// directory when no other program holds it.
void leave_runtime_dir(const std::filesystem::path& dir);

// Removes `dir` when no program holds it; true when it is gone (or was never there).
bool remove_runtime_dir_if_abandoned(const std::filesystem::path& dir);

// Makes `dir` and its missing parents with mode 0700, whatever the umask; an existing `dir`
// must be a directory of this user and is made private. Throws std::runtime_error.
void make_private_directory(const std::filesystem::path& dir);

} // namespace win16
