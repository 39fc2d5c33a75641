// The programs a test starts end with the test process, even one killed where no destructor
// runs (a time-out of the test runner).
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::run;
using win16::testing::TempPrefix;

namespace {

constexpr auto kBound = 30s;

std::string command_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The processes whose parent is this one.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in(fs::path("/proc") / entry->d_name / "stat");
        std::string stat;
        std::getline(in, stat);
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        char state = 0;
        pid_t ppid = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

void write_text(int fd, const std::string& text)
{
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

// The test process to be killed: starts progman on the prefix the environment names, as the
// client tests do, says so once it serves, and waits for its end.
[[noreturn]] void victim(int report)
{
    Child manager(program("progman"), {}, {{"WIN16_UI", "headless"}});
    auto until = std::chrono::steady_clock::now() + kBound;
    while (run(program("dde"), {"request", "PROGMAN", "PROGMAN", "Groups"}, "", 10s).exit_code != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            write_text(report, "progman does not serve: " + manager.err() + "\n");
            ::_exit(1);
        }
        std::this_thread::sleep_for(50ms);
    }
    write_text(report, "serving " + std::to_string(manager.pid()) + "\n");
    for (;;)
        ::pause();
}

// Adopts every orphan below it (the victim's programs, and the desktop server they started,
// which detaches itself), kills the victim once it has started its programs, and waits for all of
// them to end. Whatever is still there at the bound is named on `report` and killed.
[[noreturn]] void watcher(int report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        ::_exit(2);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(2);
        ::close(ready[0]);
        victim(ready[1]);
    }
    ::close(ready[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(ready[0], buf, sizeof buf)) > 0;)
        said.append(buf, size_t(n));
    ::close(ready[0]);
    write_text(report, said);
    ::kill(pid, SIGKILL);
    if (said.rfind("serving ", 0) != 0)
        ::_exit(1);

    auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        pid_t reaped;
        while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD)
            ::_exit(0);
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(20ms);
    }
    std::string left = "left behind:";
    for (pid_t child : own_children()) {
        left += " " + std::to_string(child) + " (" + command_of(child) + ")";
        ::kill(child, SIGKILL);
    }
    write_text(report, left + "\n");
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::_exit(1);
}

} // namespace

TEST(Child, TheProgramsOfAKilledTestProcessEndWithIt)
{
    ASSERT_EQ(::access(program("progman").c_str(), X_OK), 0) << program("progman") << " is not built";
    TempPrefix prefix;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        watcher(report[1]);
    }
    ::close(report[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            said.append(buf, size_t(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("serving "), std::string::npos) << said;
    // The desktop server, last out, took the runtime directory along.
    EXPECT_FALSE(fs::exists(win16::Prefix::runtime_dir_for(prefix.path())));
}
