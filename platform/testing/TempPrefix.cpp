/*
 * Gives each test its own prefix directory and runs programs under test as child processes with
 * captured output. A Child forks with three pipes, and everything it reads passes through drain(),
 * which appends to m_out and m_err. Both wait_for_output() and wait() alternate between draining
 * and a non-blocking waitpid, and whichever sees the end first sets m_reaped, so the pid is not
 * waited for or signalled again. run() strings the steps together: start, feed the input, close
 * it, wait.
 */
#include "win16/testing/TempPrefix.h"
#include "win16/testing/EndWithParent.h"

#include "win16/core/Prefix.h"
#include "win16/core/RuntimeDirectory.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

extern char** environ;

namespace win16::testing {

TempPrefix::TempPrefix()
{
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of the
    // string, which then holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "win16-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    // The old value stays an empty optional when the variable was not set, so the destructor can
    // tell "unset" from "set to an empty string" and restore either one.
    if (const char* old = std::getenv("WIN16_PREFIX"))
        m_old_prefix = old;
    setenv("WIN16_PREFIX", m_path.c_str(), 1);
}

TempPrefix::~TempPrefix()
{
    if (m_old_prefix)
        setenv("WIN16_PREFIX", m_old_prefix->c_str(), 1);
    else
        unsetenv("WIN16_PREFIX");
    // The desktop's runtime directory goes once its programs have: the last of them (a desktop
    // server that outlives the test by its grace time) removes it.
    win16::leave_runtime_dir(win16::Prefix::runtime_dir_for(m_path));
    // Errors go to the error code and are dropped, because an exception must not leave a
    // destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

fs::path TempPrefix::scratch(const std::string& name) const
{
    fs::path dir = m_path / name;
    fs::create_directories(dir);
    return dir;
}

void TempPrefix::write_file(const fs::path& file, const std::string& contents) const
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << contents;
}

fs::path program(const std::string& name)
{
    const char* dir = std::getenv("WIN16_BIN_DIR");
    return fs::path(dir ? dir : WIN16_BUILT_BIN_DIR) / name;
}

fs::path source_dir()
{
    const char* dir = std::getenv("WIN16_SOURCE_DIR");
    return fs::path(dir ? dir : WIN16_BUILT_SOURCE_DIR);
}

Child::Child(const fs::path& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of other programs started by this process. A stray
    // copy of a write end would stop the reader from ever seeing end of file. The copies dup2
    // makes on 0, 1 and 2 do not carry the flag, so they survive execv.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        end_with_parent(parent);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<std::string> argv_s{exe.string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in argv_s, which must not be changed from here until
        // execv.
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only when execv failed. The message arrives in the parent's err(), and _exit
        // skips the exit handlers the child inherited from the test process.
        fprintf(stderr, "cannot run %s: %s\n", exe.c_str(), strerror(errno));
        _exit(127);
    }
    // The parent drops the child's ends, or its own copies of the write ends would keep the output
    // pipes from reaching end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_outfd = out[0];
    m_errfd = err[0];
    fcntl(m_outfd, F_SETFL, O_NONBLOCK);
    fcntl(m_errfd, F_SETFL, O_NONBLOCK);
}

Child::~Child()
{
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_in, m_outfd, m_errfd})
        if (fd >= 0)
            close(fd);
}

void Child::write_stdin(const std::string& text)
{
    size_t done = 0;
    while (m_in >= 0 && done < text.size()) {
        ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void Child::close_stdin()
{
    if (m_in >= 0)
        close(m_in);
    // With -1 here a later write_stdin() does nothing and the destructor does not close the
    // descriptor a second time.
    m_in = -1;
}

void Child::drain(int timeout_ms)
{
    pollfd fds[2] = {{m_outfd, POLLIN, 0}, {m_errfd, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n;
        // Reads until the pipe is empty or closed; the descriptors are non-blocking, so an empty
        // pipe ends the loop instead of hanging it.
        while ((n = ::read(fds[i].fd, buf, sizeof buf)) > 0)
            (i == 0 ? m_out : m_err).append(buf, static_cast<size_t>(n));
    }
}

bool Child::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout)
{
    // Reads at least once, so a short or zero timeout still takes what the pipes hold.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounding up keeps a remainder such as 0.4 ms from becoming a zero timeout that spins.
        // The cap of 50 ms makes the loop look regularly for the child's end.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        drain(static_cast<int>(std::clamp<long>(left.count(), 0, 50)));
        if (m_out.find(needle) != std::string::npos)
            return true;
        if (!m_reaped) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The child may have written between the last drain and its end, so the pipes are
                // read once more before the final search.
                drain(0);
                m_reaped = true;
                m_result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                m_result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return m_out.find(needle) != std::string::npos;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

void Child::kill(int signal)
{
    if (!m_reaped)
        ::kill(m_pid, signal);
}

RunResult Child::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_reaped) {
        drain(20);
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_reaped = true;
            m_result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_reaped = true;
            // exit_code and signal keep their defaults of -1 and 0 here, so a time-out shows in
            // timed_out and not as signal 9.
            m_result.timed_out = true;
            break;
        }
    }
    // Collect what the pipes still hold (a grandchild may keep them open: do not wait on it).
    for (int i = 0; i < 5; ++i)
        drain(10);
    m_result.out = m_out;
    m_result.err = m_err;
    return m_result;
}

RunResult run(const fs::path& exe, const std::vector<std::string>& args, const std::string& input,
              std::chrono::milliseconds timeout, const std::map<std::string, std::string>& env)
{
    Child child(exe, args, env);
    child.write_stdin(input);
    child.close_stdin();
    return child.wait(timeout);
}

} // namespace win16::testing
