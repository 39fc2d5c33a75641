// The running program as its entry point set it up: its arguments, its executable, and the
// functions other modules want run when it starts and when it ends.
//
// win16_main's main() records the arguments, runs the start-up functions, calls WinMain and runs
// the exit functions (also when the program leaves through exit()). A module that must act at
// those times registers here, so main knows none of them. (A registration made by a static
// object runs only when the linker takes that object's file from its library, so register from
// code the program already reaches, or from the first call into the module.)
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace win16 {

// Runs `fn` before WinMain; when start-up has already passed, runs it at once.
void on_program_start(std::function<void()> fn);
// Runs `fn` after WinMain returns or when the program calls exit(), the latest registered first;
// each runs once.
void on_program_exit(std::function<void()> fn);

// What main() calls; a test with a main of its own may call them too.
void run_program_start();
void run_program_exit();

// Records the program's arguments (argv[0] included).
void set_program_arguments(int argc, char** argv);
const std::vector<std::string>& program_arguments();
// The host path of the program's executable, for GetModuleFileName.
const std::string& program_file();

} // namespace win16
