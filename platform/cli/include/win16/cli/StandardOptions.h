// The options every program of the suite answers the same way, before anything of the program
// starts: --version (one line, the program's name and the build's version) and --help (the
// program's usage on standard output). Both exit 0.
#pragma once

#include <optional>

namespace win16::cli {

// The version of this build: the project's version, then "(git COMMIT)" when it was built
// from a git checkout. One place for every program.
const char* build_version();

// Prints "NAME VERSION" on standard output.
void print_version(const char* name);

// Looks through the arguments (up to a "--") for --version, and for --help, -h or /? when
// `usage` is given, and answers the first one found. Returns the exit code when one was
// answered, nothing otherwise: the program then goes on with its own arguments.
std::optional<int> answer_standard_options(int argc, char** argv, const char* name, const char* usage);

} // namespace win16::cli
