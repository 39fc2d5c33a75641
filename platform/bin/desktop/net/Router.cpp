/*
 * Finds or creates the link for the node in a service name and hands it the open request. Links
 * are kept in m_links under the node's name in capitals, so \\srv\A and \\SRV\B share one ssh
 * connection. A link that ends asks for its own removal through the event loop, and connect also
 * discards an ended one it meets first. Settings are read only when a link is created, so a change
 * takes effect with the node's next link.
 */
#include "Router.h"

#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace win16::net {

namespace {
std::string upper(std::string text)
{
    // toupper is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

Router::Router(std::function<IniFile()> settings, std::filesystem::path log_dir)
    : m_loop(EventLoop::current())
    , m_settings(std::move(settings))
    , m_log_dir(std::move(log_dir))
{
}

Router::~Router() = default;

std::filesystem::path Router::log_of(const std::string& node) const
{
    // Only a real node name becomes part of a file name.
    if (m_log_dir.empty() || !valid_node_name(node))
        return {};
    return m_log_dir / ("ssh-" + upper(node) + ".log");
}

void Router::write_log(const std::filesystem::path& log, const std::string& text)
{
    if (log.empty())
        return;
    // Each message replaces the previous log, readable by its owner alone. O_NOFOLLOW makes the
    // open fail when the log's name is a symbolic link, so no file elsewhere is truncated.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

bool Router::routes(const std::string& service) { return split_node_service(service).has_value(); }

std::string Router::ssh_program()
{
    // A variable that is set but empty counts as unset.
    if (const char* ssh = std::getenv("WIN16_SSH"); ssh && *ssh)
        return ssh;
    return "ssh";
}

void Router::connect(const std::string& service, const std::string& topic, bool has_ctx, const char (&ctx)[16],
                     std::chrono::milliseconds wait, Result result)
{
    auto parts = split_node_service(service);
    if (!parts) {
        // This failure, like that of refused settings below, is reported before connect returns,
        // so the callback must be ready to run inside the call.
        result(-1, {}, {});
        return;
    }
    const auto& [node, name] = *parts;
    std::string key = upper(node);
    auto it = m_links.find(key);
    // The deferred removal may not have run yet, and an ended link can carry nothing more.
    if (it != m_links.end() && it->second->ended()) {
        m_links.erase(it);
        it = m_links.end();
    }
    if (it == m_links.end()) {
        std::string error;
        std::optional<NodeSettings> settings;
        // Reading the settings may throw; that is turned into the same logged failure as a refused
        // name or destination.
        try {
            settings = node_settings(m_settings(), node, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::filesystem::path log = log_of(node);
        if (!settings) {
            // Where the programs look for what went wrong with a node (dde shows its last line).
            write_log(log, "win16desk: not connecting to " + node + ": " + error + "\n");
            result(-1, {}, {});
            return;
        }
        auto link = std::make_unique<NodeLink>(std::move(*settings), ssh_program(), std::move(log), m_reaper);
        NodeLink* raw = link.get();
        // The link may end inside one of its own handlers: it is dropped after they return.
        link->on_end = [this, key, raw] {
            m_loop.defer([this, key, raw] {
                // connect may have put a new link under this key meanwhile, so the pointer is
                // compared as well as the name.
                auto found = m_links.find(key);
                if (found != m_links.end() && found->second.get() == raw)
                    m_links.erase(found);
            });
        };
        it = m_links.emplace(key, std::move(link)).first;
    }
    // The remote desktop knows nothing of node names. Its answer DB for a request to \\srv\db is
    // given back as \\srv\DB, with the node spelled as the caller wrote it.
    std::string prefix = "\\\\" + node + "\\";
    it->second->open(name, topic, has_ctx, ctx, wait,
                     [prefix, result](int fd, const std::string& remote_service, const std::string& remote_topic) {
                         result(fd, fd >= 0 ? prefix + remote_service : std::string(), remote_topic);
                     });
}

} // namespace win16::net
