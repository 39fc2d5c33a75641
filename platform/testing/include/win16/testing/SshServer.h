// A private OpenSSH server for tests: sshd on 127.0.0.1 at a free port, with a host key and a
// client key made in a temporary directory and a configuration that lets in only that key, as
// the user running the test. Nothing outside the temporary directory changes: where sshd, run as
// root, wants its privilege-separation directory and the system has none, sshd runs in a mount
// namespace of its own with one made there. Stopped by its process id.
#pragma once

#include "win16/testing/TempPrefix.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace win16::testing {

class SshServer final {
public:
    SshServer();
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // False (with why()) when this machine cannot run one (no sshd, no ssh-keygen).
    bool running() const { return m_child != nullptr; }
    const std::string& why() const { return m_why; }

    int port() const { return m_port; }
    // ssh's options for reaching this server with the test's key, one word each, with no config
    // file of the user's read.
    std::vector<std::string> client_options() const;
    // The same as one text, as [Network] NODE.Options= takes it.
    std::string client_options_text() const;
    std::string destination() const { return "127.0.0.1"; }

private:
    bool start();
    void stop();
    std::filesystem::path m_dir;
    int m_port = 0;
    std::unique_ptr<Child> m_child;
    std::string m_why;
};

} // namespace win16::testing
