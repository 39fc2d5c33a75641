// The desktop server's reading of what a program sends it: each input is the byte stream of one
// connection, split into frames by the server's own channel and handled by the server itself.
#include "DesktopServer.h"
#include "fuzz/FuzzPrefix.h"
#include "fuzz/SocketIo.h"

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

sockaddr_un s_address {};
win16::desktop::DesktopServer* s_server = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    win16::fuzz::use_own_prefix();
    std::string path = std::string(std::getenv("WIN16_PREFIX")) + "/d.sock";
    s_address.sun_family = AF_UNIX;
    std::strncpy(s_address.sun_path, path.c_str(), sizeof s_address.sun_path - 1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&s_address), sizeof s_address) != 0 ||
        listen(listener, 16) != 0)
        std::abort();
    s_server = new win16::desktop::DesktopServer(listener); // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&s_address), sizeof s_address) != 0)
        std::abort();
    win16::fuzz::feed(fd, data, size);
    shutdown(fd, SHUT_WR);
    // The server answers what it read and closes the connection once it has read its end.
    for (int rounds = 0; rounds < 100000; ++rounds) {
        win16::EventLoop::current().pump(win16::EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(10));
        if (!win16::fuzz::drain(fd))
            break;
    }
    close(fd);
    win16::fuzz::settle();
    return 0;
}
