// The node link's reading of what the relay's side sends: each input is the byte stream of one
// link, read by a real NodeLink (over a socket rather than ssh) that has two opens waiting, so
// that answers to them, and the frames of the conversations they open, are taken as real.
#include "ChildReaper.h"
#include "NodeLink.h"
#include "fuzz/FuzzPrefix.h"
#include "fuzz/SocketIo.h"

#include <chrono>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using win16::EventLoop;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    win16::fuzz::use_own_prefix();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
        std::abort();
    static win16::net::ChildReaper reaper;
    std::vector<int> clients;
    {
        win16::net::NodeSettings settings;
        settings.node = "FUZZ";
        settings.destination = "fuzz";
        win16::net::NodeLink node(settings, link[0], reaper);
        const char ctx[16] = {};
        for (const char* service : {"Fuzz", "Other"})
            node.open(service, "Topic", false, ctx, std::chrono::seconds(60),
                      [&clients](int fd, const std::string&, const std::string&) {
                          if (fd >= 0)
                              clients.push_back(fd);
                      });
        win16::fuzz::feed(link[1], data, size);
        win16::fuzz::settle();
        win16::fuzz::drain(link[1]);
        for (int fd : clients)
            win16::fuzz::drain(fd);
    }
    for (int fd : clients)
        close(fd);
    close(link[1]);
    win16::fuzz::settle();
    return 0;
}
