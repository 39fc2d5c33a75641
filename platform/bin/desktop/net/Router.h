// Carries connections to services named "\\NODE\NAME" to NODE's desktop: one NodeLink per node
// (node names compared without regard to case), opened on the first connection to it and
// dropped when it ends, so that the next connection tries again.
#pragma once

#include "NodeLink.h"

#include "win16/core/EventLoop.h"
#include "win16/core/IniFile.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace win16::net {

class Router final {
public:
    // `result` is told the client's end of each conversation (or -1 when none was made) and the
    // names it was made for; `settings` reads the [Network] section as it is now (and throws when
    // it may not be read). What ssh says about each link goes to ssh-NODE.log in `log_dir` (none
    // when it is empty), and so does why a node's settings were refused.
    using Result = std::function<void(int fd, const std::string& service, const std::string& topic)>;
    Router(std::function<IniFile()> settings, std::filesystem::path log_dir);
    ~Router();

    // True when `service` names a service on another node; the router then owns the request.
    static bool routes(const std::string& service);
    // `wait` bounds how long the node may take (0: as long as a link allows).
    void connect(const std::string& service, const std::string& topic, bool has_ctx, const char (&ctx)[16],
                 std::chrono::milliseconds wait, Result result);

    // The ssh program: $WIN16_SSH or ssh on the PATH.
    static std::string ssh_program();

    // Writes `text` as the whole of a node's log.
    static void write_log(const std::filesystem::path& log, const std::string& text);

private:
    std::filesystem::path log_of(const std::string& node) const;

    EventLoop& m_loop;
    std::function<IniFile()> m_settings;
    std::filesystem::path m_log_dir;
    ChildReaper m_reaper; // outlives the links, whose ssh it takes over when they end
    std::map<std::string, std::unique_ptr<NodeLink>> m_links; // by the node's name in capitals
};

} // namespace win16::net
