/*
 * Runs a private sshd on the loopback address, with its keys and files in a temporary directory,
 * and supplies the ssh client options that match it. The constructor makes the directory and calls
 * start() up to three times, with stop() after each failed try; the destructor stops the daemon
 * and then deletes the directory. Each start() makes new keys and picks a port again, so the
 * client options hold for the latest one. When the server cannot run, m_why holds the reason.
 */
#include "win16/testing/SshServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace win16::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// Binds to port 0, which lets the kernel choose a free port, and asks which one it was. The port
// is released again before sshd takes it, so another process can get there first; the next start()
// then picks anew. Returns 0 on failure.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A completed connect shows that something listens on the port; the connection is closed at once,
// with nothing sent.
bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A file that cannot be opened gives an empty string, not an error. children_of() relies on this
// when a process ends between the directory listing and the read.
std::string read_file(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string user_name()
{
    passwd* pw = getpwuid(getuid());
    // AllowUsers needs some name, so a uid without a passwd entry is written as its number.
    return pw ? pw->pw_name : std::to_string(getuid());
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        // Entries that are not processes, such as meminfo, convert to 0 and are skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::string stat = read_file(fs::path("/proc") / entry->d_name / "stat");
        // The command name stands in parentheses and may itself hold blanks or parentheses, so the
        // fields are counted from the last one. From 42 (a) b) S 7 the rest is S 7: state S,
        // parent 7.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close_paren + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

} // namespace

SshServer::SshServer()
{
    if (access(kSshd, X_OK) != 0 || access(kKeygen, X_OK) != 0) {
        m_why = "openssh-server and openssh-client are not installed";
        // m_dir is still empty here, which tells the destructor that there is nothing to delete.
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "win16-sshd-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    for (int attempt = 0; attempt < 3 && !start(); ++attempt)
        stop();
}

SshServer::~SshServer()
{
    stop();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!m_dir.empty())
        fs::remove_all(m_dir, ec);
}

std::vector<std::string> SshServer::client_options() const
{
    // The empty configuration file and IdentitiesOnly keep the user's own settings and agent keys
    // out of the connection. Strict checking makes ssh fail instead of asking about a host key
    // that is not in known_hosts.
    return {"-F", "/dev/null", "-p", std::to_string(m_port), "-i", (m_dir / "client_key").string(),
            "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + (m_dir / "known_hosts").string(),
            "-o", "StrictHostKeyChecking=yes", "-o", "LogLevel=ERROR"};
}

std::string SshServer::client_options_text() const
{
    std::string text;
    for (const auto& word : client_options())
        text += (text.empty() ? "" : " ") + word;
    return text;
}

bool SshServer::start()
{
    for (const char* key : {"host_key", "client_key"}) {
        // Old keys from an earlier attempt have to go first, because ssh-keygen asks before it
        // overwrites a file.
        fs::remove(m_dir / key);
        fs::remove(m_dir / (std::string(key) + ".pub"));
        auto made = run(kKeygen, {"-q", "-t", "ed25519", "-N", "", "-f", (m_dir / key).string()}, "", 30s);
        if (made.exit_code != 0) {
            m_why = "ssh-keygen failed: " + made.err;
            return false;
        }
    }
    fs::copy_file(m_dir / "client_key.pub", m_dir / "authorized_keys", fs::copy_options::overwrite_existing);
    // The port must be known before the next block, since both known_hosts and the configuration
    // name it.
    m_port = free_port();
    {
        // The block closes both streams, so the files are complete on disk before sshd reads them.
        // A host on a port other than 22 is listed in known_hosts as [address]:port.
        std::ofstream known(m_dir / "known_hosts");
        known << "[127.0.0.1]:" << m_port << " " << read_file(m_dir / "host_key.pub");
        std::ofstream config(m_dir / "sshd_config");
        config << "Port " << m_port << "\n"
               << "ListenAddress 127.0.0.1\n"
               << "HostKey " << (m_dir / "host_key").string() << "\n"
               << "PidFile " << (m_dir / "sshd.pid").string() << "\n"
               << "AuthorizedKeysFile " << (m_dir / "authorized_keys").string() << "\n"
               << "AuthenticationMethods publickey\n"
               << "PubkeyAuthentication yes\n"
               << "PasswordAuthentication no\n"
               << "KbdInteractiveAuthentication no\n"
               << "UsePAM no\n"
               << "StrictModes no\n"
               << "PermitRootLogin prohibit-password\n"
               << "AllowUsers " << user_name() << "\n"
               << "AllowTcpForwarding no\n"
               << "X11Forwarding no\n"
               << "LogLevel ERROR\n";
        // sshd does not hand its own environment on to sessions, so the variable is set for them
        // through the configuration.
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
            config << "SetEnv XDG_RUNTIME_DIR=" << runtime << "\n";
    }
    std::string config = (m_dir / "sshd_config").string();
    if (getuid() == 0 && !fs::exists("/run/sshd")) {
        // sshd as root chroots into /run/sshd before authentication: give it one in a private
        // mount namespace rather than make one on the system. The test's runtime directory, when
        // it lives under /run, is carried over into the namespace.
        const char* script =
            "set -e; keep=\"$1/keep\"; rt=\"$2\"; mkdir -p \"$keep\";"
            "case \"$rt\" in /run/*) mount --bind \"$rt\" \"$keep\";; esac;"
            "mount -t tmpfs -o mode=755 tmpfs /run; mkdir -m 755 /run/sshd;"
            "case \"$rt\" in /run/*) mkdir -p \"$rt\"; mount --bind \"$keep\" \"$rt\";; esac;"
            "exec /usr/sbin/sshd -D -e -f \"$3\"";
        // The word sh fills $0, so the directory, runtime path and configuration arrive as $1, $2
        // and $3. An unset variable is passed as an empty $2, which skips both mounts in the
        // script. Since unshare and the script each exec the next program, the child's pid ends up
        // being sshd's own, as stop() needs.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        m_child = std::make_unique<Child>("/usr/bin/unshare",
                                          std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh",
                                                                   "-c", script, "sh", m_dir.string(),
                                                                   runtime ? runtime : "", config});
    } else {
        // With -D sshd stays in the foreground as this child, and -e sends its messages to stderr,
        // where the loop below looks for them.
        m_child = std::make_unique<Child>(kSshd, std::vector<std::string>{"-D", "-e", "-f", config});
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(m_port))
            return true;
        // sshd says nothing at this log level unless it cannot serve.
        if (m_child->wait_for_output("\x01", 50ms) || !m_child->err().empty())
            break;
    }
    m_why = "sshd did not start: " + m_child->err();
    return false;
}

void SshServer::stop()
{
    // No child exists when start() failed at key generation or was never called.
    if (!m_child)
        return;
    // The sessions sshd started end with it.
    pid_t pid = m_child->pid();
    // The sessions are looked up while sshd still runs: once it has ended they get another parent,
    // and children_of() would no longer find them.
    for (pid_t session : children_of(pid))
        ::kill(session, SIGTERM);
    m_child->kill(SIGTERM);
    m_child->wait(5s);
    m_child.reset();
}

} // namespace win16::testing
