#include "Router.h"

#include <cctype>
#include <cstdlib>

namespace win16::net {

namespace {
std::string upper(std::string text)
{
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

bool Router::routes(const std::string& service) { return split_node_service(service).has_value(); }

std::string Router::ssh_program()
{
    if (const char* ssh = std::getenv("WIN16_SSH"); ssh && *ssh)
        return ssh;
    return "ssh";
}

void Router::connect(const std::string& service, const std::string& topic, bool has_ctx, const char (&ctx)[16],
                     Result result)
{
    auto parts = split_node_service(service);
    if (!parts) {
        result(-1, {}, {});
        return;
    }
    const auto& [node, name] = *parts;
    std::string key = upper(node);
    auto it = m_links.find(key);
    if (it != m_links.end() && it->second->ended()) {
        m_links.erase(it);
        it = m_links.end();
    }
    if (it == m_links.end()) {
        std::string error;
        auto settings = node_settings(m_settings(), node, error);
        if (!settings) {
            result(-1, {}, {});
            return;
        }
        std::filesystem::path log = m_log_dir.empty() ? std::filesystem::path() : m_log_dir / ("ssh-" + key + ".log");
        auto link = std::make_unique<NodeLink>(std::move(*settings), ssh_program(), std::move(log));
        NodeLink* raw = link.get();
        // The link may end inside one of its own handlers: it is dropped after they return.
        link->on_end = [this, key, raw] {
            m_loop.defer([this, key, raw] {
                auto found = m_links.find(key);
                if (found != m_links.end() && found->second.get() == raw)
                    m_links.erase(found);
            });
        };
        it = m_links.emplace(key, std::move(link)).first;
    }
    std::string prefix = "\\\\" + node + "\\";
    it->second->open(name, topic, has_ctx, ctx,
                     [prefix, result](int fd, const std::string& remote_service, const std::string& remote_topic) {
                         result(fd, fd >= 0 ? prefix + remote_service : std::string(), remote_topic);
                     });
}

} // namespace win16::net
