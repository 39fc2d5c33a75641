// win16desk --relay: the far end of a node link. It runs as the ssh user on the node, joins the
// desktop of that user's prefix as a client-only instance, and on the link's standard streams
// opens conversations there for the other side, carrying their frames both ways. It serves only
// a desktop of its own user, and ends when the link or the desktop does.
#pragma once

#include <string>

namespace win16::net {

// `prefix` (empty for the default) is the prefix whose desktop to join. Returns the exit code.
int run_relay(const std::string& prefix, int in_fd, int out_fd);

} // namespace win16::net
