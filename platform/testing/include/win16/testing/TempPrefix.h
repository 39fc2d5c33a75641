// Test support: a private prefix in a temporary directory, and child processes that a test starts,
// bounds in time and never leaves behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace win16::testing {

// Makes a fresh prefix directory and points WIN16_PREFIX at it for this process and its
// children; restores the old value and removes the directory when it goes (the desktop's
// runtime directory goes with the last of its programs).
class TempPrefix final {
public:
    TempPrefix();
    ~TempPrefix();
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // A scratch directory inside the prefix for the test's own files.
    std::filesystem::path scratch(const std::string& name) const;
    void write_file(const std::filesystem::path& file, const std::string& contents) const;

private:
    std::filesystem::path m_path;
    std::optional<std::string> m_old_prefix;
};

// A program of the build: $WIN16_BIN_DIR/name.
std::filesystem::path program(const std::string& name);
// The source tree ($WIN16_SOURCE_DIR).
std::filesystem::path source_dir();

struct RunResult {
    int exit_code = -1; // -1 when killed by a signal or the time ran out
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A child process with piped standard streams. Killed (SIGKILL) when it goes out of scope, and
// by the kernel when the thread that made it ends (the test process killed by a time-out too):
// make it on the thread that outlives it.
class Child final {
public:
    Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    void write_stdin(const std::string& text);
    void close_stdin();
    // Reads standard output until `needle` appears or the time runs out; true when it appeared.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }
    void kill(int signal);
    // Waits for the end (SIGKILL after `timeout`), collecting what is left of the output.
    RunResult wait(std::chrono::milliseconds timeout);

private:
    void drain(int timeout_ms);
    pid_t m_pid = -1;
    int m_in = -1, m_outfd = -1, m_errfd = -1;
    std::string m_out, m_err;
    bool m_reaped = false;
    RunResult m_result;
};

// Runs a program to its end with `input` on standard input.
RunResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
              const std::string& input = "", std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::map<std::string, std::string>& env = {});

} // namespace win16::testing
