// The relay's reading of what comes in on its standard input: each input is the byte stream of
// one link, read by a real relay joined to a desktop server of the target's own, on which a DDEML
// server "Fuzz" (topic "Topic") says yes to everything, so that conversations the link opens are
// real ones and the frames it carries reach that server.
#include "DesktopServer.h"
#include "Relay.h"
#include "fuzz/FuzzPrefix.h"
#include "fuzz/SocketIo.h"
#include "win16/ddeml/Desktop.h"

#include <windows.h>
#include <ddeml.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using win16::EventLoop;

namespace {

DWORD s_inst = 0;
win16::desktop::DesktopServer* s_server = nullptr; // lives as long as the process

HDDEDATA CALLBACK Callback(UINT wType, UINT wFmt, HCONV, HSZ, HSZ hsz2, HDDEDATA, DWORD, DWORD)
{
    static const char text[] = "answer";
    switch (wType & XCLASS_MASK) {
    case XCLASS_BOOL:
        return (HDDEDATA)TRUE;
    case XCLASS_DATA:
        return DdeCreateDataHandle(s_inst, (LPVOID)text, sizeof text, 0, hsz2, wFmt, 0);
    case XCLASS_FLAGS:
        return (HDDEDATA)DDE_FACK;
    default:
        return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    win16::fuzz::use_own_prefix();
    setenv("WIN16_DESKTOP", "/nonexistent/win16desk", 1); // the target's server is the only desktop
    std::string path = win16::ddeml::desktop_socket_path();
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0)
        std::abort();
    s_server = new win16::desktop::DesktopServer(listener);
    if (DdeInitialize(&s_inst, (PFNCALLBACK)Callback, APPCLASS_STANDARD, 0) != DMLERR_NO_ERROR)
        std::abort();
    HSZ service = DdeCreateStringHandle(s_inst, "Fuzz", CP_WINANSI);
    if (!DdeNameService(s_inst, service, 0, DNS_REGISTER))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int desk = win16::ddeml::try_connect(win16::ddeml::desktop_socket_path());
    int link[2];
    if (desk < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
        std::abort();
    {
        auto relay = win16::net::start_relay(desk, link[0], link[0]);
        win16::fuzz::feed(link[1], data, size);
        win16::fuzz::settle();
        // The end of the link ends the relay, with what it still had to say.
        shutdown(link[1], SHUT_WR);
        for (int rounds = 0; rounds < 1000 && !win16::net::relay_done(*relay); ++rounds) {
            EventLoop::current().pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(10));
            win16::fuzz::drain(link[1]);
        }
    }
    close(link[1]);
    win16::fuzz::settle();
    return 0;
}
