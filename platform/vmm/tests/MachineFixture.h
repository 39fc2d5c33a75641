// Helpers of the machine's tests: a machine in a directory of its own, and forked programs.
#pragma once

#include "win16/testing/EndWithParent.h"
#include "win16/vmm/Machine.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace win16::vmm::testing {

// A machine in a directory of its own, removed afterwards.
class MachineDir final {
public:
    MachineDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "win16-vmm-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs the string's own
        // writable buffer.
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        m_path = tmpl;
    }
    ~MachineDir()
    {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    bool has_memory_object() const
    {
        for (auto& entry : std::filesystem::directory_iterator(m_path))
            if (entry.path().extension() == ".mem")
                return true;
        return false;
    }
    Machine::Options options(uint32_t kb = 4096, uint32_t swap_kb = 0) const
    {
        Machine::Options o;
        o.dir = m_path;
        o.memory_kb = kb;
        o.swap_kb = swap_kb;
        return o;
    }
    bool has_swap_file() const { return std::filesystem::exists(m_path / "WIN386.SWP"); }

private:
    std::filesystem::path m_path;
};

// A forked child that works on the same machine and reports over a pipe.
class Forked final {
public:
    template<typename Fn>
    explicit Forked(Fn body)
    {
        int to_parent[2], to_child[2];
        if (pipe(to_parent) != 0 || pipe(to_child) != 0)
            throw std::runtime_error("pipe");
        // Taken before the fork: in the child, getpid() would give the child's own number.
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            win16::testing::end_with_parent(parent);
            close(to_parent[0]);
            close(to_child[1]);
            body(to_parent[1], to_child[0]);
            // _exit skips the destructors of objects copied by the fork. The test's MachineDir is
            // one of them, and its destructor would delete the directory under the parent.
            _exit(0);
        }
        // If the parent kept this write end, receive() would never see end of file after the
        // child's death and would wait forever.
        close(to_parent[1]);
        close(to_child[0]);
        m_read = to_parent[0];
        m_write = to_child[1];
    }
    ~Forked()
    {
        // After kill_and_reap() the pid is -1, and kill(-1) would signal every process this user
        // may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_read);
        close(m_write);
    }
    // Waits for one whole value. A pipe may deliver it in parts, so reads go on until sizeof(T)
    // bytes are in. T must be the type the child sent, and one that can be copied as plain bytes.
    template<typename T>
    T receive()
    {
        T value{};
        size_t got = 0;
        while (got < sizeof value) {
            ssize_t n = ::read(m_read, reinterpret_cast<char*>(&value) + got, sizeof value - got);
            if (n < 0 && errno == EINTR) // the shootdown signal, under a debugger
                continue;
            if (n <= 0)
                throw std::runtime_error("child ended early");
            got += size_t(n);
        }
        return value;
    }
    int write_fd() const { return m_write; }
    void kill_and_reap()
    {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_read = -1, m_write = -1;
};

// For the child's side only: a short or failed write ends the calling process with status 3, which
// the parent's receive() sees as end of file.
template<typename T>
void send(int fd, const T& value)
{
    if (::write(fd, &value, sizeof value) != ssize_t(sizeof value))
        _exit(3);
}

} // namespace win16::vmm::testing
