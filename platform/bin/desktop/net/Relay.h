// win16desk --relay: the far end of a node link. It runs as the ssh user on the node, joins the
// desktop of that user's prefix as a client-only instance, and on the link's standard streams
// opens conversations there for the other side, carrying their frames both ways. It serves only
// a desktop of its own user, and ends when the link or the desktop does.
#pragma once

#include <memory>
#include <string>

namespace win16::net {

// One relay over a connection to the desktop (`desk_fd`, not yet greeted) and the link's
// streams, all owned by it, run by the thread's pump (run_relay pumps until it is done): done
// once the link or the desktop has ended.
class Relay;
struct RelayDeleter {
    void operator()(Relay* relay) const;
};
std::unique_ptr<Relay, RelayDeleter> start_relay(int desk_fd, int in_fd, int out_fd);
bool relay_done(const Relay& relay);

// `prefix` (empty for the default) is the prefix whose desktop to join. Returns the exit code.
int run_relay(const std::string& prefix, int in_fd, int out_fd);

} // namespace win16::net
