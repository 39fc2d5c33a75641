// progman: Program Manager's DDE side. Serves the service and topic "PROGMAN" on the desktop of
// the prefix: a request for a group's name answers the group's contents, "Groups" the list of
// groups, and executes run the commands CreateGroup, ShowGroup, AddItem and DeleteGroup. The
// groups are kept in the prefix (progman/*.grp) and survive a restart. Runs without a window
// until SIGTERM, SIGINT or SIGHUP.
#include "ProgramManager.h"

#include "win16/core/EventLoop.h"
#include "win16/core/Prefix.h"
#include "win16/cli/StandardOptions.h"

#include <windows.h>
#include <ddeml.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace {

using win16::progman::ProgramManager;

// This is the only thing the signal handler leaves for main, whose loop tests it between two
// pumps. A volatile sig_atomic_t is a type that a handler may write while other code reads it.
volatile std::sig_atomic_t s_stop = 0;
// It stays null until main has the event loop, and main sets it before installing the handlers, so
// a signal that arrives afterwards finds a loop to wake.
win16::EventLoop* s_loop = nullptr;

// What the DDE callback needs; set up in main before the service is registered.
struct Server {
    // DdeInitialize takes 0 here as the request for a new instance and stores the instance's id in
    // its place.
    DWORD instance = 0;
    HSZ hszProgman = 0;
    HSZ hszGroups = 0;
    // Made before DdeInitialize and reset after DdeUninitialize, so the callback can use it
    // without a null check.
    std::unique_ptr<ProgramManager> manager;
};
Server s_server;

// Setting the flag alone would leave main sleeping in its pump until the time-out. The wake comes
// second, so the loop condition already sees the flag when the pump returns.
void on_signal(int)
{
    s_stop = 1;
    if (s_loop)
        s_loop->wake();
}

// DdeCmpStringHandles ignores case, so a client may ask for "progman" as well. A null handle
// matches nothing here; the wildcard case tests for null itself.
bool names(HSZ hsz, HSZ other)
{
    return hsz && DdeCmpStringHandles(hsz, other) == 0;
}

std::string query_string(HSZ hsz)
{
    // With no buffer the call returns the length without the terminating zero, hence the extra
    // byte: "Work" gives 4 and needs a buffer of 5.
    DWORD length = DdeQueryString(s_server.instance, hsz, nullptr, 0, CP_WINANSI);
    std::string text(length + 1, '\0');
    DdeQueryString(s_server.instance, hsz, text.data(), length + 1, CP_WINANSI);
    // The buffer's terminating zero would otherwise count as part of the std::string, and a
    // group's name would not compare equal to it.
    text.resize(std::strlen(text.c_str()));
    return text;
}

HDDEDATA text_answer(const std::string& text, HSZ item)
{
    // CF_TEXT data ends in a zero byte, so one more than the size is sent: "Files Found" with CR
    // LF is 13 characters and goes out as 14 bytes.
    return DdeCreateDataHandle(s_server.instance, (LPBYTE)text.c_str(), (DWORD)text.size() + 1, 0, item, CF_TEXT, 0);
}

HDDEDATA CALLBACK ProgmanCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                  DWORD dwData1, DWORD dwData2)
{
    switch (wType) {
    case XTYP_CONNECT:
        // hsz1 is the topic, hsz2 the service asked for.
        return (HDDEDATA)(DWORD)(names(hsz1, s_server.hszProgman) && names(hsz2, s_server.hszProgman) ? TRUE : FALSE);

    // A null topic or service is a wildcard and matches; a name that is given must still be
    // PROGMAN.
    case XTYP_WILDCONNECT: {
        bool topic = !hsz1 || names(hsz1, s_server.hszProgman);
        bool service = !hsz2 || names(hsz2, s_server.hszProgman);
        if (!topic || !service)
            return 0;
        // The answer is a list of pairs closed by one with null handles. The second element stays
        // zeroed to be that end.
        HSZPAIR pairs[2] = {};
        pairs[0].hszSvc = s_server.hszProgman;
        pairs[0].hszTopic = s_server.hszProgman;
        return DdeCreateDataHandle(s_server.instance, (LPBYTE)pairs, sizeof pairs, 0, 0, wFmt, 0);
    }

    case XTYP_REQUEST: {
        // For a request hsz1 is the topic and hsz2 the item, which is either the word "Groups" or
        // a group's name.
        if (!names(hsz1, s_server.hszProgman) || wFmt != CF_TEXT)
            return 0;
        // Tested before the groups are searched, so this item means the list of names in any case
        // of its letters.
        if (names(hsz2, s_server.hszGroups))
            return text_answer(s_server.manager->group_names(), hsz2);
        auto text = s_server.manager->describe(query_string(hsz2));
        if (!text)
            return 0;
        return text_answer(*text, hsz2);
    }

    case XTYP_EXECUTE: {
        if (!names(hsz1, s_server.hszProgman) || !hData)
            return (HDDEDATA)DDE_FNOTPROCESSED;
        // The first call only asks for the size. A terminating zero byte sent by the client stays
        // in the text, and execute accepts it there.
        DWORD size = DdeGetData(hData, nullptr, 0, 0);
        std::string text(size, '\0');
        if (size)
            DdeGetData(hData, (LPBYTE)text.data(), size, 0);
        // The conversation handle is the key under which the manager remembers the current group,
        // and XTYP_DISCONNECT must pass the same value to forget it.
        bool done = s_server.manager->execute((ProgramManager::ConversationId)hConv, text);
        return (HDDEDATA)(DWORD)(done ? DDE_FACK : DDE_FNOTPROCESSED);
    }

    case XTYP_DISCONNECT:
        s_server.manager->end_conversation((ProgramManager::ConversationId)hConv);
        return 0;

    default:
        return 0;
    }
}

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: progman\n"
                 "Serves Program Manager's DDE service and topic \"PROGMAN\" on the desktop of the prefix\n"
                 "(WIN16_PREFIX) until it is stopped with SIGTERM or Ctrl+C. Groups are kept in\n"
                 "<prefix>/progman and survive a restart.\n"
                 "  request PROGMAN PROGMAN <group>   the group's description line and one line per item\n"
                 "  request PROGMAN PROGMAN Groups    the names of all groups\n"
                 "  execute [CreateGroup(name)] [ShowGroup(name,n)] [AddItem(command,title,icon)]\n"
                 "          [DeleteGroup(name)]\n"
                 "  --version   the version of the build\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (auto status = win16::cli::answer_standard_options(argc, argv, "progman", nullptr))
        return *status;
    // No arguments are taken beyond the standard options, so whatever remains is either a call for
    // help (exit 0) or a usage error (exit 2).
    if (argc > 1) {
        bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        usage(help ? stdout : stderr);
        return help ? 0 : 2;
    }

    try {
        s_server.manager = std::make_unique<ProgramManager>(win16::Prefix::current().root() / "progman");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "progman: %s\n", e.what());
        return 1;
    }

    s_loop = &win16::EventLoop::current();
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);

    // CBF_FAIL_SELFCONNECTIONS keeps this instance from answering its own DdeConnect below, which
    // looks for another server. The two skip flags spare the callback notices about services
    // coming and going.
    if (DdeInitialize(&s_server.instance, (PFNCALLBACK)ProgmanCallback,
                     APPCLASS_STANDARD | APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS | CBF_SKIP_REGISTRATIONS |
                         CBF_SKIP_UNREGISTRATIONS,
                     0) != DMLERR_NO_ERROR) {
        std::fprintf(stderr, "progman: DDEML could not be started\n");
        return 1;
    }
    // Both handles must exist before the service is registered, because the callback compares each
    // topic, service and item with them.
    s_server.hszProgman = DdeCreateStringHandle(s_server.instance, "PROGMAN", CP_WINANSI);
    s_server.hszGroups = DdeCreateStringHandle(s_server.instance, "Groups", CP_WINANSI);

    // The three outcomes below share one clean-up, so they set the status instead of returning.
    int status = 0;
    // One Program Manager per desktop: a second one would split the groups between two servers.
    if (HCONV other = DdeConnect(s_server.instance, s_server.hszProgman, s_server.hszProgman, nullptr)) {
        DdeDisconnect(other);
        std::fprintf(stderr, "progman: Program Manager is already running on this desktop\n");
        status = 1;
    } else if (!DdeNameService(s_server.instance, s_server.hszProgman, 0, DNS_REGISTER)) {
        std::fprintf(stderr, "progman: the service \"PROGMAN\" could not be registered\n");
        status = 1;
    } else {
        // The second's limit on each wait means that the flag is looked at again even if no event
        // arrives.
        while (!s_stop)
            s_loop->pump(win16::EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(1000));
        // A null service name unregisters every service name of this instance.
        DdeNameService(s_server.instance, 0, 0, DNS_UNREGISTER);
    }

    // String handles belong to the instance and are freed while its id is still valid.
    DdeFreeStringHandle(s_server.instance, s_server.hszGroups);
    DdeFreeStringHandle(s_server.instance, s_server.hszProgman);
    DdeUninitialize(s_server.instance);
    s_server.manager.reset();
    return status;
}
