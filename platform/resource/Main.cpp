// The entry point of every program of the suite: sets the program up as Windows would have
// before its WinMain, calls WinMain, and hands its result to the shell as the exit code.
#include "win16/resapi.h"
#include "win16/resource/Program.h"
#include "win16/resource/Resources.h"
#include "win16/core/TerminationSignals.h"
#include "win16/cli/ProgramUsage.h"
#include "win16/cli/StandardOptions.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

// The build defines both for each program (win16_program); a program linked by hand gets these.
__attribute__((weak)) const char* win16::cli::program_name() { return nullptr; }
__attribute__((weak)) const char* win16::cli::program_usage() { return nullptr; }

int main(int argc, char** argv)
{
    // --version and --help are answered before anything of the program or its desktop starts.
    const char* name = win16::cli::program_name();
    std::string own_name = argc > 0 ? argv[0] : "program";
    if (!name)
        name = own_name.c_str() + own_name.find_last_of('/') + 1; // npos + 1 is 0
    std::string usage = win16::cli::program_usage() ? win16::cli::program_usage() : "usage: " + std::string(name) + "\n";
    if (auto status = win16::cli::answer_standard_options(argc, argv, name, usage.c_str()))
        return *status;
    win16::set_program_arguments(argc, argv);

    // The command line as WinMain gets it: the arguments after the program's name, one space
    // between each. WinMain may write into it, so it is a buffer of its own.
    static std::vector<char> command_line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            command_line.push_back(' ');
        command_line.insert(command_line.end(), argv[i], argv[i] + std::char_traits<char>::length(argv[i]));
    }
    command_line.push_back('\0');

    // A program that leaves through exit() still runs the exit functions, before the static
    // objects they may use are destroyed.
    std::atexit([] { win16::run_program_exit(); });
    // SIGTERM, SIGINT and SIGHUP end the program as closing its main window does.
    win16::catch_termination_signals();
    // Its output piped into a reader that stops early (head) ends it in order, not by SIGPIPE.
    win16::end_on_broken_pipe();
    win16::run_program_start();

    constexpr int kShowNormal = 1; // SW_SHOWNORMAL
    int result;
    try {
        result = WinMain(win16::res::program_instance(), 0, command_line.data(), kShowNormal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "program", e.what());
        result = -1;
    }
    win16::run_program_exit();
    // The shell sees the low byte: -1 becomes 255.
    return result;
}
