/*
 * Keeps the start and exit functions, the arguments and the program's path in one process-wide
 * state. Start functions wait in a list until run_program_start; exit functions run last
 * registered first. A std::exception thrown by one is printed and the rest still run.
 */
#include "win16/resource/Program.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

namespace win16 {

namespace {

struct ProgramState {
    std::vector<std::function<void()>> start;
    std::vector<std::function<void()>> exit;
    bool started = false;
    std::vector<std::string> arguments;
    std::string file;
};

// Built on first use, so static initialisers can register functions whatever order the source
// files are initialised in.
ProgramState& state()
{
    static ProgramState s;
    return s;
}

void run_guarded(const std::function<void()>& fn, const char* when)
{
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", when, e.what());
    }
}

} // namespace

void on_program_start(std::function<void()> fn)
{
    if (state().started) {
        run_guarded(fn, "start-up");
        return;
    }
    state().start.push_back(std::move(fn));
}

void on_program_exit(std::function<void()> fn)
{
    state().exit.push_back(std::move(fn));
}

void run_program_start()
{
    ProgramState& s = state();
    // Set before the loop, so a function registered by a start function runs at once, inside it,
    // instead of joining the list.
    s.started = true;
    // A start function may register more; each runs once, in order.
    for (size_t i = 0; i < s.start.size(); ++i) {
        auto fn = s.start[i];
        run_guarded(fn, "start-up");
    }
    s.start.clear();
}

void run_program_exit()
{
    ProgramState& s = state();
    while (!s.exit.empty()) {
        // Taken off the list before it runs, so a second or nested call does not run it again.
        auto fn = std::move(s.exit.back());
        s.exit.pop_back();
        run_guarded(fn, "exit");
    }
}

void set_program_arguments(int argc, char** argv)
{
    ProgramState& s = state();
    s.arguments.assign(argv, argv + argc);
    s.file.clear();
}

const std::vector<std::string>& program_arguments() { return state().arguments; }

const std::string& program_file()
{
    ProgramState& s = state();
    if (s.file.empty()) {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec && !s.arguments.empty())
            self = std::filesystem::absolute(s.arguments[0], ec);
        s.file = self.string();
    }
    return s.file;
}

} // namespace win16
