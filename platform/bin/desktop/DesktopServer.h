// The desktop server of one prefix: it knows every DDEML instance of the desktop and the service
// names each has registered, tells every instance of each registration and unregistration (also
// of the names of an instance whose connection breaks), and brokers connections: it asks the
// candidate servers one after the other through their own pump, and hands the client and each
// accepting server the two ends of a fresh socket pair. Transactions never pass through it.
#pragma once

#include "win16/core/EventLoop.h"
#include "win16/ddeml/Channel.h"
#include "net/Router.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace win16::desktop {

class DesktopServer final {
public:
    // `listen_fd` is a bound, listening Unix socket; the server owns it.
    explicit DesktopServer(int listen_fd);
    ~DesktopServer();
    DesktopServer(const DesktopServer&) = delete;
    DesktopServer& operator=(const DesktopServer&) = delete;

    // Serves until the last instance has gone and `grace` has passed with nobody new, or until
    // stop() is called.
    void run(std::chrono::milliseconds grace);
    void stop() { m_stop = true; }

    // How long a server instance may take to answer a connection request.
    static constexpr std::chrono::milliseconds kAskTimeout{5000};
    // How long a new connection may take to say hello before it is closed.
    static constexpr std::chrono::milliseconds kGreetTimeout{3000};
    // How long accepting rests when no descriptor is left for a new connection.
    static constexpr std::chrono::milliseconds kAcceptPause{100};
    // What one peer may let wait to be written (the desktop's messages are small), and what
    // all peers together may hold, frames read in part included.
    static constexpr size_t kPeerBacklog = 8u * 1024 * 1024;
    static constexpr size_t kHeldLimit = 32u * 1024 * 1024;

private:
    struct Instance {
        uint32_t id = 0;
        std::shared_ptr<ddeml::Channel> channel;
        bool greeted = false;
        bool client_only = true;
        bool filter_inits = false;
        std::vector<std::string> names;
        uint32_t pid = 0;
        std::string program;      // its process's name, for the monitors
        uint32_t monitor_mask = 0; // a monitor instance: the MF_* flags it watches
        EventLoop::Id greet_timer = 0;
    };
    // A descriptor the desktop holds for a while, closed with its holder.
    struct HeldFd {
        int fd = -1;
        HeldFd() = default;
        HeldFd(HeldFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
        HeldFd& operator=(HeldFd&& other) noexcept
        {
            if (this != &other)
                reset(std::exchange(other.fd, -1));
            return *this;
        }
        ~HeldFd() { reset(); }
        void reset(int to = -1)
        {
            if (fd >= 0)
                ::close(fd);
            fd = to;
        }
        int release() { return std::exchange(fd, -1); }
    };
    struct Candidate {
        uint32_t instance = 0;
        std::string service; // the name the server is asked about ("" for any)
    };
    struct Request {
        uint32_t client = 0;
        uint32_t req = 0;
        bool wild = false;
        std::string service, topic;
        bool has_ctx = false;
        char ctx[16] = {};
        uint32_t client_conv = 0; // the handle the client gives the conversation
        std::chrono::milliseconds wait{0}; // how long the client waits (0: it did not say)
        uint32_t skip = 0;        // a server not to ask: it refused or failed to answer at its door
        HeldFd server_end;        // the channel's server end, while no server holds it
        std::deque<Candidate> candidates;
        Candidate asked;
        EventLoop::Id timer = 0;
    };

    void accept_all();
    void pause_accepting();
    bool handle(uint32_t id, const char* payload, size_t size);
    void drop(uint32_t id);
    void broadcast_unregistered(const Instance& from, const std::string& name);
    void broadcast(uint8_t kind, const Instance& from, const std::string& name);
    void start_request(Request request);
    void route(const Request& request);
    void ask_next(Request request);
    void finish(Request& request);
    void answer(uint32_t from, uint32_t ask, bool accept, const std::vector<std::pair<std::string, std::string>>& pairs,
                int returned_fd = -1);
    void pair(Request& request, const std::string& service, const std::string& topic);
    uint32_t first_holder(const std::string& service) const;
    Instance* find(uint32_t id);
    // Monitors: the union of what they watch goes to every program, which reports only that.
    void update_monitor_mask();
    void relay_report(const Instance& from, const char* report, size_t size);
    static bool has_name(const Instance& instance, const std::string& name, std::string* spelled = nullptr);

    EventLoop& m_loop;
    int m_listen_fd = -1;
    EventLoop::Id m_listen_notifier = 0;
    EventLoop::Id m_accept_pause = 0;
    std::shared_ptr<ddeml::HeldBytes> m_held = std::make_shared<ddeml::HeldBytes>(kHeldLimit);
    std::map<uint32_t, Instance> m_instances;
    std::map<uint32_t, Request> m_asks; // by the id of the question now open
    uint32_t m_next_instance = 1;
    uint32_t m_next_ask = 1;
    uint32_t m_announced = 0; // registrations and unregistrations told so far
    uint32_t m_monitor_mask = 0;
    bool m_stop = false;
    net::Router m_router;
};

} // namespace win16::desktop
