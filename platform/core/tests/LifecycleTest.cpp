// The life of the desktop's programs as processes: termination signals end them as closing
// their windows does, the runtime directory goes with the last of them (or is swept once they
// are all gone), and what they make in the prefix and the runtime directory is private.
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"
#include "win16/vmm/Machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::RunResult;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// True once `pid` has ended, reaped or not (a zombie holds no descriptor, lock or socket).
bool ended(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::string names_in(const fs::path& dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        all += it->path().filename().string() + " ";
    return all;
}

// The processes (pid and name) that hold something in `dir` open: what keeps a desktop alive.
std::string holders_of(const fs::path& dir)
{
    std::string all;
    std::error_code ec;
    for (auto proc = fs::directory_iterator("/proc", ec); !ec && proc != fs::directory_iterator(); proc.increment(ec)) {
        std::string pid = proc->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fd_ec;
        for (auto fd = fs::directory_iterator(proc->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            fs::path target = fs::read_symlink(fd->path(), link_ec);
            if (!link_ec && target.string().rfind(dir.string(), 0) == 0) {
                std::ifstream comm(proc->path() / "comm");
                std::string name;
                std::getline(comm, name);
                all += pid + " " + name + " (" + target.filename().string() + "); ";
                break;
            }
        }
    }
    return all;
}

// A runtime base of the test's own (XDG_RUNTIME_DIR), so that what is left in it is the
// test's alone, and a private prefix with a drive C: in it.
class Lifecycle : public ::testing::Test {
protected:
    Lifecycle()
    {
        std::string tmpl = (fs::temp_directory_path() / "win16-test-xdg-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        m_xdg = tmpl;
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            m_old_xdg = old;
        setenv("XDG_RUNTIME_DIR", m_xdg.c_str(), 1);
        m_prefix.emplace();
        setenv("WIN16_UI", "headless", 1);
        setenv("WIN16_DRIVES", ("C=" + m_prefix->scratch("drive").string()).c_str(), 1);
    }
    ~Lifecycle() override
    {
        m_prefix.reset();
        unsetenv("WIN16_DRIVES");
        unsetenv("WIN16_UI");
        if (m_old_xdg)
            setenv("XDG_RUNTIME_DIR", m_old_xdg->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        fs::remove_all(m_xdg, ec);
    }

    fs::path base() const { return m_xdg / "win16"; }
    fs::path runtime_dir() const { return win16::Prefix::runtime_dir_for(m_prefix->path()); }

    static RunResult dde(const std::vector<std::string>& args)
    {
        return win16::testing::run(program("dde"), args, "", 20s);
    }
    static bool answers(const std::string& service)
    {
        std::string topic = service == "PROGMAN" ? "PROGMAN" : "System";
        std::string item = service == "PROGMAN" ? "Groups" : "Status";
        return dde({"request", service, topic, item}).exit_code == 0;
    }
    // Starts `name` and waits until it serves its DDE name (a client has no name to wait for).
    // The names are asked only once the desktop server the program started answers: a `dde`
    // asking earlier would start a second server, which, slow to start, could take the desktop
    // over after the first one has gone (a test that kills "the" desktop server would miss it).
    static std::unique_ptr<Child> start(const std::string& name)
    {
        auto child = std::make_unique<Child>(program(name), std::vector<std::string>{});
        if (name == "ferretsv" || name == "progman") {
            fs::path dir = win16::Prefix::runtime_dir_for(std::getenv("WIN16_PREFIX"));
            EXPECT_TRUE(eventually([&] { return desktop_pid_in(dir) > 0; })) << child->err();
        }
        if (name == "ferretsv") {
            EXPECT_TRUE(eventually([] { return answers("Ferret Server"); })) << child->err();
        } else if (name == "progman") {
            EXPECT_TRUE(eventually([] { return answers("PROGMAN"); })) << child->err();
        } else {
            fs::path socket = win16::Prefix::runtime_dir_for(std::getenv("WIN16_PREFIX")) /
                              ("user-" + std::to_string(child->pid()) + ".sock");
            EXPECT_TRUE(eventually([&] { return fs::exists(socket); })) << child->err();
        }
        return child;
    }

    // The process that serves the desktop's socket in `dir` (-1 for none); starts none.
    static pid_t desktop_pid_in(const fs::path& dir)
    {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::string path = (dir / "desktop.sock").string();
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        pid_t pid = -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ucred cred {};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
                pid = cred.pid;
        }
        ::close(fd);
        return pid;
    }
    pid_t desktop_pid() const { return desktop_pid_in(runtime_dir()); }

    fs::path m_xdg;
    std::optional<std::string> m_old_xdg;
    std::optional<win16::testing::TempPrefix> m_prefix;
};

struct SignalCase {
    const char* program;
    int signal;
};

std::string case_name(const SignalCase& c)
{
    std::string name = c.program;
    name += c.signal == SIGTERM ? "_SIGTERM" : c.signal == SIGINT ? "_SIGINT" : "_SIGHUP";
    return name;
}

void PrintTo(const SignalCase& c, std::ostream* os) { *os << case_name(c); }

class TerminationSignal : public Lifecycle, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TerminationSignal, EndsTheProgramAsClosingItsWindowDoes)
{
    const SignalCase& c = GetParam();
    // Looking at the machine from here keeps it booted between the program's start and its end.
    win16::vmm::Machine::Options options;
    options.dir = runtime_dir();
    auto machine = win16::vmm::Machine::open(options);
    uint32_t free_before = machine->free_frames();

    auto child = start(c.program);
    ASSERT_FALSE(HasFailure());
    uint32_t free_running = machine->free_frames();
    bool server = std::string(c.program) == "ferretsv";
    if (server) {
        EXPECT_LT(free_running + 4, free_before) << "its 16385-byte chunk buffer is a block of the machine";
    }

    child->kill(c.signal);
    RunResult end = child->wait(20s);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.signal, 0) << "ended by the signal itself";
    EXPECT_EQ(end.exit_code, 0) << end.err;
    // Every block given back; a page table that the heap made for them stays, as it always does.
    EXPECT_GE(machine->free_frames() + 1, free_before);
    if (server) {
        EXPECT_FALSE(answers("Ferret Server")) << "the name is unregistered";
    }
    if (std::string(c.program) == "progman") {
        EXPECT_FALSE(answers("PROGMAN")) << "the name is unregistered";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TerminationSignal,
                         ::testing::Values(SignalCase{"ferretsv", SIGTERM}, SignalCase{"ferretsv", SIGINT},
                                           SignalCase{"ferretsv", SIGHUP}, SignalCase{"progman", SIGTERM},
                                           SignalCase{"progman", SIGHUP}, SignalCase{"ferretui", SIGTERM},
                                           SignalCase{"ferretui", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return case_name(info.param); });

TEST_F(Lifecycle, TheLastProgramOutRemovesTheRuntimeDirectory)
{
    auto server = start("ferretsv");
    auto manager = start("progman");
    auto client = start("ferretui");
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(fs::exists(runtime_dir() / "desktop.sock"));

    server->kill(SIGTERM);
    EXPECT_EQ(server->wait(20s).exit_code, 0);
    manager->kill(SIGTERM);
    EXPECT_EQ(manager->wait(20s).exit_code, 0);
    EXPECT_TRUE(fs::exists(runtime_dir())) << "the client still runs";
    client->kill(SIGTERM);
    EXPECT_EQ(client->wait(20s).exit_code, 0);
    // The desktop server leaves shortly after the last program, and takes the directory along.
    EXPECT_TRUE(eventually([&] { return !fs::exists(runtime_dir()); })) << "left: " << runtime_dir();
    EXPECT_TRUE(eventually([&] { return !fs::exists(base()); })) << "left: " << base();
}

// A tool whose output goes into a pipe nobody reads any more (piped into head, which has
// ended) ends in order, with status 0, and takes its runtime directory along: not killed by
// SIGPIPE, leaving the directory for a sweep.
TEST_F(Lifecycle, AProgramWritingIntoAClosedPipeEndsInOrder)
{
    for (const char* name : {"rootlist", "slivers"}) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        ::close(out[0]); // every write to out[1] fails with EPIPE
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            int nul = ::open("/dev/null", O_RDONLY);
            ::dup2(nul, STDIN_FILENO);
            setenv("WIN16_UI", "console", 1);
            std::string path = program(name).string();
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        int status = 0;
        EXPECT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) << name;
        EXPECT_TRUE(WIFEXITED(status)) << name << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << name;
        EXPECT_TRUE(eventually([&] { return !fs::exists(runtime_dir()); })) << name << " left " << runtime_dir();
    }
}

TEST_F(Lifecycle, KilledProgramsLeaveADirectoryThatTheNextProgramRemoves)
{
    auto server = start("ferretsv");
    ASSERT_FALSE(HasFailure());
    pid_t desktop = desktop_pid();
    ASSERT_GT(desktop, 0);
    server->kill(SIGKILL);
    server->wait(20s);
    ::kill(desktop, SIGKILL);
    ASSERT_TRUE(eventually([&] { return ended(desktop); }));
    ASSERT_TRUE(fs::exists(runtime_dir() / "machine-3.mem") || !fs::is_empty(runtime_dir()));

    // A live desktop of another prefix beside it stays.
    win16::testing::TempPrefix other;
    auto manager = start("progman");
    ASSERT_FALSE(HasFailure());
    fs::path other_dir = win16::Prefix::runtime_dir_for(other.path());
    EXPECT_FALSE(fs::exists(runtime_dir())) << "the dead desktop is swept: " << names_in(runtime_dir())
                                         << "; held open by: " << holders_of(runtime_dir());
    EXPECT_TRUE(fs::exists(other_dir / "desktop.sock"));

    // So does a directory of a program that holds no lock, while it may still be starting.
    fs::path unlocked = base() / "0123456789ab";
    fs::create_directories(unlocked);
    std::ofstream(unlocked / "machine.lock") << "";
    m_prefix->write_file(m_prefix->path() / "drive" / "A.TXT", "a");
    RunResult listing = win16::testing::run(program("dosdir"), {"C:\\*.*"}, "", 20s);
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_TRUE(fs::exists(unlocked / "machine.lock"));
    EXPECT_TRUE(fs::exists(other_dir / "desktop.sock"));
    fs::remove_all(unlocked);

    manager->kill(SIGTERM);
    EXPECT_EQ(manager->wait(20s).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(other_dir); })) << names_in(other_dir);
}

TEST_F(Lifecycle, EverythingInThePrefixAndTheRuntimeDirectoryIsPrivateUnderUmask000)
{
    // A prefix that does not exist yet, so that the programs make all of it.
    fs::path fresh = m_prefix->path() / "fresh" / "prefix";
    setenv("WIN16_PREFIX", fresh.c_str(), 1);
    mode_t old_mask = ::umask(0);
    auto server = start("ferretsv");
    auto manager = start("progman");
    ::umask(old_mask);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(dde({"execute", "PROGMAN", "PROGMAN", "[CreateGroup(Files Found)]"}).exit_code, 0);

    fs::path runtime = win16::Prefix::runtime_dir_for(fresh);
    std::vector<std::string> open_to_others;
    size_t seen = 0;
    for (const fs::path& top : {fresh, runtime, runtime.parent_path()}) {
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st {};
            ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
            if (S_ISLNK(st.st_mode)) {
                it.disable_recursion_pending();
                continue;
            }
            ++seen;
            if (st.st_mode & 077)
                open_to_others.push_back(it->path().string());
        }
    }
    EXPECT_TRUE(fs::exists(fresh / "SYSTEM.INI"));
    EXPECT_TRUE(fs::exists(fresh / "progman"));
    EXPECT_GE(seen, size_t(8)) << "SYSTEM.INI, the folders, the group, the sockets, the memory";
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
    server->kill(SIGTERM);
    manager->kill(SIGTERM);
    server->wait(20s);
    manager->wait(20s);
    setenv("WIN16_PREFIX", m_prefix->path().c_str(), 1);
    EXPECT_TRUE(eventually([&] { return !fs::exists(runtime); }));
}

// The client full screen in a terminal of tmux's: a hang-up or SIGTERM closes its window and
// gives the terminal back, as closing the window does.
TEST_F(Lifecycle, TheClientInATerminalClosesOnHangUpAndTerminate)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : "SIGTERM");
        fs::path scratch = m_prefix->scratch("tty" + std::to_string(sig));
        std::string socket = (scratch / "tmux.sock").string();
        auto tmux = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"-S", socket, "-f", "/dev/null"});
            return win16::testing::run("/usr/bin/tmux", args, "", 10s);
        };
        fs::path status = scratch / "status", pid_file = scratch / "pid";
        std::string command = "env TERM=xterm-256color WIN16_UI=tty XDG_RUNTIME_DIR='" + m_xdg.string() +
                              "' WIN16_PREFIX='" + m_prefix->path().string() + "' sh -c 'echo $$ > \"" +
                              pid_file.string() + "\"; exec \"" + program("ferretui").string() + "\"'; echo $? > '" +
                              status.string() + "'; sleep 30";
        ASSERT_EQ(tmux({"new-session", "-d", "-s", "main", "-x", "100", "-y", "32", command}).exit_code, 0);
        auto screen = [&] { return tmux({"capture-pane", "-p", "-t", "main"}).out; };
        EXPECT_TRUE(eventually([&] { return screen().find("Ferret Client") != std::string::npos; })) << screen();
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        ASSERT_GT(pid, 0);
        ::kill(pid, sig);
        EXPECT_TRUE(eventually([&] { return fs::exists(status) && fs::file_size(status) > 0; })) << screen();
        std::string code;
        std::ifstream(status) >> code;
        EXPECT_EQ(code, "0");
        EXPECT_EQ(screen().find("Ferret Client"), std::string::npos) << "the terminal is given back: " << screen();
        tmux({"kill-server"});
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(runtime_dir()); })) << names_in(runtime_dir());
}

// The search pair as a person starts it, in a terminal of tmux's, closed from the client.
TEST_F(Lifecycle, RunFerretClosedFromItsClientLeavesNothingBehind)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    fs::path scratch = m_prefix->scratch("run");
    std::string socket = (scratch / "tmux.sock").string();
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket, "-f", "/dev/null"});
        return win16::testing::run("/usr/bin/tmux", args, "", 10s);
    };
    fs::path build = program("ferretsv").parent_path().parent_path();
    fs::path status = scratch / "status";
    std::string command = "env TERM=xterm-256color XDG_RUNTIME_DIR='" + m_xdg.string() + "' WIN16_PREFIX='" +
                          m_prefix->path().string() + "' TMPDIR='" + scratch.string() + "' '" +
                          (win16::testing::source_dir() / "scripts" / "run-ferret").string() +
                          "' --no-build --build-dir '" + build.string() + "'; echo $? > '" + status.string() + "'";
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "main", "-x", "100", "-y", "32", command}).exit_code, 0);
    auto screen = [&] { return tmux({"capture-pane", "-p", "-t", "main"}).out; };
    EXPECT_TRUE(eventually([&] { return screen().find("Ferret Client") != std::string::npos; })) << screen();
    EXPECT_TRUE(eventually([] { return answers("Ferret Server") && answers("PROGMAN"); }));

    tmux({"send-keys", "-t", "main", "M-F4"});
    EXPECT_TRUE(eventually([&] { return fs::exists(status) && fs::file_size(status) > 0; })) << screen();
    std::ifstream in(status);
    std::string code;
    in >> code;
    EXPECT_EQ(code, "0");
    // Every program of the desktop held its runtime directory: once it is gone, so are they.
    EXPECT_TRUE(eventually([&] { return !fs::exists(base()); })) << "left: " << base();
    EXPECT_FALSE(answers("Ferret Server"));
    tmux({"kill-server"});
}

} // namespace

// The runtime directory may be removed and made anew (by hand, or by a sweep) while a desktop
// server waits out its grace time: when that server leaves it must not take the new desktop's
// socket with it. And a program that finds a desktop whose socket is gone says so.
TEST_F(Lifecycle, ADesktopServerThatLeavesRemovesOnlyItsOwnSocket)
{
    // A grace time long enough to make the new desktop before the old server leaves.
    fs::path slow = m_prefix->scratch("bin") / "win16desk";
    std::ofstream(slow) << "#!/bin/sh\nexec '" << program("win16desk").string() << "' --grace 10000\n";
    ASSERT_EQ(::chmod(slow.c_str(), 0700), 0);
    setenv("WIN16_DESKTOP", slow.c_str(), 1);
    struct Restore {
        ~Restore() { unsetenv("WIN16_DESKTOP"); }
    } restore;

    EXPECT_NE(dde({"request", "Nobody", "Topic", "Item"}).exit_code, 0);
    pid_t old_desktop = desktop_pid();
    ASSERT_GT(old_desktop, 0) << "no desktop server was started";
    fs::remove_all(runtime_dir());

    Child keeper(program("dde"), {"serve", "Keeper", "Topic", "Item=kept"});
    ASSERT_TRUE(keeper.wait_for_output("ready", 20s)) << keeper.err();
    pid_t new_desktop = desktop_pid();
    ASSERT_GT(new_desktop, 0);
    ASSERT_NE(new_desktop, old_desktop);
    ASSERT_FALSE(ended(old_desktop)) << "the old server left before the new desktop was made";
    EXPECT_TRUE(eventually([&] { return ended(old_desktop); }, 30s));

    RunResult after = dde({"request", "Keeper", "Topic", "Item"});
    EXPECT_EQ(after.exit_code, 0) << "the old server took the new desktop's socket: " << after.err;
    EXPECT_EQ(after.out, "kept");

    // The socket gone by hand: the desktop lives on, unreachable, and a new program says why.
    ASSERT_EQ(::unlink((runtime_dir() / "desktop.sock").c_str()), 0);
    RunResult stranded = dde({"request", "Keeper", "Topic", "Item"});
    EXPECT_NE(stranded.exit_code, 0);
    EXPECT_NE(stranded.err.find("the desktop server of this prefix (pid " + std::to_string(new_desktop) +
                                ") is running, but its socket " + (runtime_dir() / "desktop.sock").string() +
                                " is gone"),
              std::string::npos)
        << stranded.err;

    keeper.kill(SIGTERM);
    EXPECT_EQ(keeper.wait(20s).exit_code, 0);
    ::kill(new_desktop, SIGTERM);
    EXPECT_TRUE(eventually([&] { return ended(new_desktop); }));
}
