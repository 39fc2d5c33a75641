// DDEML's reading of what reaches a program: from its desktop server, or from the partner of a
// conversation. The target stands in for the desktop server (welcomes, acknowledges names, ends
// connection requests) for one real DDEML instance, a server with a callback that says yes to
// everything. The first byte of an input picks the stream, the rest is written onto it:
//   even: the instance's desktop channel;  odd: a conversation the desktop paired it into, as the
//   client would write to the server.
// An input that breaks a stream costs only that stream: the next input gets a new one (the
// instance rejoins the desktop by itself).
#include "fuzz/FuzzPrefix.h"
#include "fuzz/SocketIo.h"
#include "win16/ddeml/Desktop.h"
#include "win16/ddeml/Wire.h"

#include <windows.h>
#include <ddeml.h>

#include <chrono>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using win16::EventLoop;
using win16::ddeml::DeskMsg;
using win16::ddeml::Writer;

namespace {

DWORD s_inst = 0;
int s_listener = -1;
int s_desk = -1;  // the desktop's end of the instance's channel
int s_conv = -1;  // the client's end of the paired conversation
std::string s_desk_in;
std::map<int, EventLoop::Id> s_notifiers;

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

void send_frame(int fd, const std::string& frame, int pass_fd = -1)
{
    iovec iov {const_cast<char*>(frame.data()), frame.size()};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &pass_fd, sizeof(int));
    }
    [[maybe_unused]] ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
}

void close_desk()
{
    if (s_desk < 0)
        return;
    EventLoop::current().remove_notifier(s_notifiers[s_desk]);
    s_notifiers.erase(s_desk);
    close(s_desk);
    s_desk = -1;
    s_desk_in.clear();
}

// What the instance says to its desktop, answered as a desktop server would.
void desk_readable()
{
    if (!win16::fuzz::drain(s_desk, &s_desk_in)) {
        close_desk();
        return;
    }
    while (s_desk_in.size() >= 5) {
        uint32_t size;
        std::memcpy(&size, s_desk_in.data(), 4);
        if (s_desk_in.size() < 4 + size)
            break;
        auto kind = static_cast<DeskMsg>(static_cast<uint8_t>(s_desk_in[4]));
        uint32_t first = 0;
        if (size >= 5)
            std::memcpy(&first, s_desk_in.data() + 5, 4);
        s_desk_in.erase(0, 4 + size);
        if (kind == DeskMsg::Hello)
            send_frame(s_desk, Writer(static_cast<uint8_t>(DeskMsg::Welcome)).u32(1).take());
        else if (kind == DeskMsg::Register || kind == DeskMsg::Unregister)
            send_frame(s_desk, Writer(static_cast<uint8_t>(DeskMsg::Ack)).u32(first).take());
        else if (kind == DeskMsg::Connect)
            send_frame(s_desk, Writer(static_cast<uint8_t>(DeskMsg::ConnectDone)).u32(first).take());
    }
}

void accept_desk()
{
    int fd = accept4(s_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    close_desk(); // the instance has left the old one
    s_desk = fd;
    s_notifiers[fd] = EventLoop::current().add_notifier(fd, POLLIN, [](short) { desk_readable(); });
}

// A conversation the desktop pairs the instance into, the client's end kept here.
void pair_conversation()
{
    if (s_conv >= 0 || s_desk < 0)
        return;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    CONVCONTEXT cc {};
    cc.cb = sizeof cc;
    cc.iCodePage = CP_WINANSI;
    send_frame(s_desk,
               Writer(static_cast<uint8_t>(DeskMsg::Connected))
                   .u32(0)
                   .str("Fuzz")
                   .str("Topic")
                   .u8(1)
                   .raw(&cc, sizeof cc)
                   .u32(2)
                   .take(),
               fds[0]);
    close(fds[0]);
    s_conv = fds[1];
    win16::fuzz::settle();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    win16::fuzz::use_own_prefix();
    setenv("WIN16_DESKTOP", "/nonexistent/win16desk", 1); // the target is the only desktop
    std::string path = win16::ddeml::desktop_socket_path();
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    s_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s_listener < 0 || bind(s_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s_listener, 16) != 0)
        std::abort();
    EventLoop::current().add_notifier(s_listener, POLLIN, [](short) { accept_desk(); });
    if (DdeInitialize(&s_inst, (PFNCALLBACK)Callback, APPCLASS_STANDARD, 0) != DMLERR_NO_ERROR)
        std::abort();
    HSZ service = DdeCreateStringHandle(s_inst, "Fuzz", CP_WINANSI);
    if (!DdeNameService(s_inst, service, 0, DNS_REGISTER))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // A broken desktop channel is joined again by the instance, after its rejoin interval when
    // the first try fails: wait for it by the clock, as a pump may return early on any event.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s_desk < 0 && std::chrono::steady_clock::now() < deadline)
        EventLoop::current().pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(10));
    if (s_desk < 0)
        std::abort(); // the instance never came back
    win16::fuzz::settle();
    if (data[0] & 1) {
        pair_conversation();
        if (s_conv < 0)
            return 0;
        bool open = win16::fuzz::feed(s_conv, data + 1, size - 1);
        win16::fuzz::settle();
        if (!open || !win16::fuzz::drain(s_conv)) {
            close(s_conv);
            s_conv = -1;
            win16::fuzz::settle();
        }
    } else {
        win16::fuzz::feed(s_desk, data + 1, size - 1);
        win16::fuzz::settle();
    }
    return 0;
}
