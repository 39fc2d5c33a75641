// Conversations between real processes: `dde serve` and the `dde` client, and this test process
// as a third program of the desktop.
#include "Support.h"

#include "win16/core/Prefix.h"

#include "win16/ddeml/Wire.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace ddetest;

namespace {

// Each test gets its own fixture, so its programs meet on the desktop of a prefix that no other
// test uses. The locals of a test body, child servers among them, are destroyed before this
// member.
class Processes : public ::testing::Test {
protected:
    win16::testing::TempPrefix prefix;
};

// Returns a connected stream socket, or -1 when the socket cannot be made or the connection is
// refused.
int socket_fd_for(const std::filesystem::path& path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and the copy stops one byte short of the field, so the path stays
    // terminated; a path too long for the field would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, so each char passes through
    // unsigned char first.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One run of the client. Standard output must match whole, while standard error need only contain
// the given text, so a case with "" there makes no demand on it.
struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string out; // exact standard output
    const char* err; // a text standard error holds
};

// Runs the table in order against two servers that live through all of it. The order matters: the
// accepted poke changes Status from Ready to Busy, and the request after the loop relies on that.
TEST_F(Processes, EveryTransactionClassWithItsSuccessAndItsRefusal)
{
    auto server = serve({"Svc", "Topic", "Greeting=hello", "Status=Ready"});
    // Takes the same execute command that Svc accepts, so the refusal comes from the option and
    // not from the command text.
    auto strict = serve({"--no-execute", "Strict", "Topic", "Item=x"});
    // The raw case needs the explicit length 6: built from the literal alone, the string would end
    // at the zero byte, which --raw prints and a plain request leaves out.
    const Case cases[] = {
        {"request", {"request", "Svc", "Topic", "Greeting"}, 0, "hello", ""},
        {"request of the raw bytes", {"request", "--raw", "Svc", "Topic", "Greeting"}, 0, std::string("hello\0", 6), ""},
        {"names in other capitals", {"request", "sVC", "TOPIC", "greeting"}, 0, "hello", ""},
        {"request of an unknown item", {"request", "Svc", "Topic", "Missing"}, 1, "",
         "dde: the server refused item 'Missing' on topic 'Topic' (DMLERR_NOTPROCESSED)"},
        {"request in another format", {"request", "--format", "2", "Svc", "Topic", "Status"}, 1, "",
         "dde: the server refused item 'Status' on topic 'Topic' (DMLERR_NOTPROCESSED)"},
        {"poke", {"poke", "Svc", "Topic", "Status", "Busy"}, 0, "", ""},
        {"poke refused", {"poke", "Svc", "Topic", "Missing", "x"}, 1, "", "dde: DMLERR_NOTPROCESSED"},
        {"execute", {"execute", "Svc", "Topic", "[Open(x)]"}, 0, "", ""},
        {"execute refused", {"execute", "Strict", "Topic", "[Open(x)]"}, 1, "", "dde: DMLERR_NOTPROCESSED"},
        {"advise start refused", {"advise", "--count", "1", "Svc", "Topic", "Missing"}, 1, "", "dde: DMLERR_NOTPROCESSED"},
        {"unknown topic", {"request", "Svc", "Elsewhere", "Greeting"}, 1, "",
         "dde: DMLERR_NO_CONV_ESTABLISHED: no DDE server has the service \"Svc\" (topic \"Elsewhere\"); is it running?"},
        {"unknown service", {"request", "Nobody", "Topic", "Greeting"}, 1, "",
         "dde: DMLERR_NO_CONV_ESTABLISHED: no DDE server has the service \"Nobody\" (topic \"Topic\"); is it running?"},
        {"this host as a node", {"request", "\\\\.\\Svc", "Topic", "Greeting"}, 0, "hello", ""},
        {"localhost as a node", {"request", "\\\\LocalHost\\Svc", "Topic", "Greeting"}, 0, "hello", ""},
        {"another node", {"request", "\\\\faraway\\Svc", "Topic", "Greeting"}, 1, "", "DMLERR_NO_CONV_ESTABLISHED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = dde(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The poke took: the next request sees it.
    EXPECT_EQ(dde({"request", "Svc", "Topic", "Status"}).out, "Busy");
}

// Feeds nine script lines to one client and compares everything it prints, then checks from the
// server's side that they all ran in a single conversation.
TEST_F(Processes, ScriptHoldsOneConversation)
{
    auto server = serve({"Svc", "Topic", "Find=start", "Status=Ready"});
    // The last four lines mix refusals with work: the second advstop finds no link left, Status2
    // is no item of the server, and the execute after them shows that a refused line does not end
    // the script.
    RunResult r = dde({"run", "Svc", "Topic"}, "advstart Find\n"
                                               "poke Find one\n"
                                               "poke Find two\n"
                                               "wait 2 10\n"
                                               "request Status\n"
                                               "advstop Find\n"
                                               "advstop Find\n"
                                               "advstart Status2\n"
                                               "execute [Run]\n");
    // Nine lines give eleven, because each poke to the linked item prints the advise data ahead of
    // its own DDE_FACK. The "2" is what the wait prints, and the two DMLERR_NOTPROCESSED lines
    // belong to the second advstop and to Status2.
    EXPECT_EQ(r.out, "TRUE\n"
                     "advdata Topic Find one\n"
                     "DDE_FACK\n"
                     "advdata Topic Find two\n"
                     "DDE_FACK\n"
                     "2\n"
                     "Ready\n"
                     "TRUE\n"
                     "DMLERR_NOTPROCESSED\n"
                     "DMLERR_NOTPROCESSED\n"
                     "DDE_FACK\n");
    EXPECT_EQ(r.exit_code, 1); // two lines were refused
    // The server saw one conversation from connect to disconnect.
    ASSERT_TRUE(server->wait_for_output("disconnect\n", 10s));
    // Searched for as one unbroken block, so a second connect or an early disconnect among the
    // lines would fail it. The request and the two refused lines leave no trace in this log.
    EXPECT_NE(server->out().find("connect Topic no context\nadvstart Find\npoke Find one\npoke Find two\nadvstop Find\n"
                                 "execute [Run]\ndisconnect\n"),
              std::string::npos)
        << server->out();
}

// Three client processes hold a link on the same item, and two pokes from further processes must
// reach each of them, in order and unchanged.
TEST_F(Processes, PokedTextReachesEveryLink)
{
    auto server = serve({"Svc", "Topic", "Find=-"});
    // Each client ends by itself after two data (--count 2), which is why the waits below need no
    // signal.
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<Child>(win16::testing::program("dde"),
                                                  std::vector<std::string>{"advise", "--count", "2", "Svc", "Topic", "Find"}));
    // Every link is up once the server has seen three advise starts.
    ASSERT_TRUE(pump_until([&] {
        // The byte \x01 is not expected to appear; the call is there to take in the server's
        // output for up to 20 ms, so that the count below sees fresh text.
        server->wait_for_output("\x01", 20ms);
        size_t n = 0, at = 0;
        // Stepping one past each match keeps find from returning the same one again. With lines
        // for three clients the count goes 1, 2, 3 and the wait is over.
        while ((at = server->out().find("advstart Find", at)) != std::string::npos)
            ++n, ++at;
        return n == 3;
    }));
    // Poking before all three links stood would leave a late client one datum short, and it would
    // wait for a second that never comes.
    EXPECT_EQ(dde({"poke", "Svc", "Topic", "Find", "C:\\DOCS\\README.TXT"}).exit_code, 0);
    EXPECT_EQ(dde({"poke", "Svc", "Topic", "Find", "second"}).exit_code, 0);
    for (auto& client : clients) {
        RunResult r = client->wait(10s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The item's starting value "-" must not show up: a new link delivers only what changes
        // after it.
        EXPECT_EQ(r.out, "C:\\DOCS\\README.TXT\nsecond\n");
    }
}

// The server is started for code page 1004 and is asked three times: with 1004, with 437 and with
// no context. Only the first request may succeed, yet the server logs all three connects.
TEST_F(Processes, ConversationContextReachesTheServer)
{
    auto server = serve({"--codepage", "1004", "Svc", "Topic", "A=a"});
    EXPECT_EQ(dde({"request", "--codepage", "1004", "Svc", "Topic", "A"}).exit_code, 0);
    RunResult refused = dde({"request", "--codepage", "437", "Svc", "Topic", "A"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("DMLERR_NO_CONV_ESTABLISHED"), std::string::npos);
    // No context at all reaches the server as 0, which this server refuses.
    EXPECT_EQ(dde({"request", "Svc", "Topic", "A"}).exit_code, 1);
    // This line belongs to the last of three requests made one after the other, so once it has
    // arrived the two earlier connect lines can be checked without waiting.
    ASSERT_TRUE(server->wait_for_output("connect Topic no context\n", 5s));
    EXPECT_NE(server->out().find("connect Topic codepage 1004\n"), std::string::npos);
    EXPECT_NE(server->out().find("connect Topic codepage 437\n"), std::string::npos);
}

TEST_F(Processes, WildConnectListsEveryPair)
{
    auto one = serve({"First", "Alpha", "A=a"});
    auto two = serve({"Second", "Beta", "B=b"});
    RunResult all = dde({"wildconnect"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_NE(all.out.find("First\tAlpha\n"), std::string::npos);
    EXPECT_NE(all.out.find("Second\tBeta\n"), std::string::npos);
    // A name the client wrote itself keeps the client's spelling (one handle per name in a
    // program): compare without regard to case.
    EXPECT_EQ(lower(dde({"wildconnect", "second"}).out), "second\tbeta\n");
    EXPECT_EQ(lower(dde({"wildconnect", "", "ALPHA"}).out), "first\talpha\n");
    // Both names exist, but on different servers. Service and topic must match as a pair, so this
    // finds nothing.
    RunResult none = dde({"wildconnect", "First", "Beta"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("DMLERR_NO_CONV_ESTABLISHED"), std::string::npos);
}

TEST_F(Processes, QueryNextServerWalksAConversationList)
{
    auto one = serve({"First", "Shared", "A=a"});
    auto two = serve({"Second", "Shared", "B=b"});
    // Must stay out of the list, since its topic is not the one asked for.
    auto other = serve({"Third", "Elsewhere", "C=c"});
    Local client(APPCMD_CLIENTONLY, [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) -> HDDEDATA { return 0; });
    // Service handle 0 is a wildcard: every server with the topic Shared joins the list.
    HCONVLIST list = DdeConnectList(client.id(), 0, client.hsz("Shared"), 0, nullptr);
    ASSERT_NE(list, 0u);
    // Collects the partner's service name of each conversation in the list and checks on the way
    // that each one reports this list as its own.
    auto walk = [&] {
        std::vector<std::string> services;
        // Passing 0 asks for the first conversation, passing the previous one asks for the next,
        // and 0 comes back at the end.
        for (HCONV conv = DdeQueryNextServer(list, 0); conv; conv = DdeQueryNextServer(list, conv)) {
            CONVINFO info {};
            // DDEML reads the structure's size from cb, so it is set before the query.
            info.cb = sizeof info;
            EXPECT_TRUE(DdeQueryConvInfo(conv, QID_SYNC, &info));
            EXPECT_TRUE(info.wStatus & ST_INLIST);
            HCONVLIST in_list = info.hConvList; // packed fields: read them out first
            HCONV partner = info.hConvPartner;
            EXPECT_EQ(in_list, list);
            EXPECT_NE(partner, 0u);
            services.push_back(client.text(info.hszSvcPartner));
            // Bounds a walk that would go round in circles: it stops at eleven names, and the
            // comparison then fails instead of the test hanging.
            if (services.size() > 10)
                break;
        }
        // The order in which the servers answered is not part of what is tested.
        std::sort(services.begin(), services.end());
        return services;
    };
    EXPECT_EQ(walk(), (std::vector<std::string>{"First", "Second"}));
    // Connecting again into the same list keeps one conversation per server.
    EXPECT_EQ(DdeConnectList(client.id(), 0, client.hsz("Shared"), list, nullptr), list);
    EXPECT_EQ(walk(), (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(DdeQueryNextServer(list, 0x7777), 0u); // not one of the list's
    EXPECT_EQ(DdeQueryNextServer(0x7777, 0), 0u);    // not a list
    EXPECT_TRUE(DdeDisconnectList(list));
    // The list handle is dead after the disconnect, so even asking for its first conversation
    // gives 0.
    EXPECT_EQ(DdeQueryNextServer(list, 0), 0u);
}

// Pokes text with an escape sequence, a carriage return and a bell, and checks that the monitor
// prints them as visible escapes. The filter is written "svc" and must still match Svc.
TEST_F(Processes, MonitorLinesKeepControlCharactersOffTheTerminal)
{
    auto server = serve({"Svc", "Topic", "Item=x"});
    Child monitor(win16::testing::program("dde"), {"monitor", "--type", "XTYP_POKE", "--service", "svc"});
    // The poke must not go out before the monitor is watching, or there would be no line to read.
    // The notice comes on standard error, so the 50 ms wait on the output merely gives it time to
    // arrive.
    ASSERT_TRUE(pump_until([&] {
        monitor.wait_for_output("\n", 50ms);
        return monitor.err().find("watching") != std::string::npos;
    })) << monitor.err();
    RunResult poked = dde({"poke", "Svc", "Topic", "Item", "red\x1b[31m\rbell\a"});
    ASSERT_EQ(poked.exit_code, 0) << poked.err;
    ASSERT_TRUE(monitor.wait_for_output("bytes)", 10s)) << monitor.out();
    monitor.kill(SIGINT);
    monitor.wait(10s);
    const std::string& out = monitor.out();
    // The 15 bytes are 3 for "red", 1 for the escape, 4 for "[31m", 1 for the carriage return, 4
    // for "bell", 1 for the bell character and 1 for the terminating zero, which is counted but
    // not shown.
    EXPECT_NE(out.find("XTYP_POKE service=Svc topic=Topic item=Item data=\"red\\x1B[31m\\rbell\\x07\" (15 bytes)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\a'), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out; // the poke's callback, nothing else
}

// The error name is looked for in the client's standard error and also labels the case in a
// failure message.
struct TimeoutCase {
    std::vector<std::string> args;
    const char* error;
};

// The server sleeps 1500 ms over a transaction and the client gives up after 200 ms, so each class
// must report its own time-out error.
TEST_F(Processes, EachClassTimesOutWithItsOwnError)
{
    const TimeoutCase cases[] = {
        {{"request", "--timeout", "200", "Slow", "Topic", "A"}, "DMLERR_DATAACKTIMEOUT"},
        {{"poke", "--timeout", "200", "Slow", "Topic", "A", "x"}, "DMLERR_POKEACKTIMEOUT"},
        {{"execute", "--timeout", "200", "Slow", "Topic", "x"}, "DMLERR_EXECACKTIMEOUT"},
        {{"advise", "--timeout", "200", "Slow", "Topic", "A"}, "DMLERR_ADVACKTIMEOUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A new server for each case: the previous one may still be sleeping over the transaction
        // its client gave up, which would delay the next case.
        auto slow = serve({"--delay", "1500", "Slow", "Topic", "A=a"});
        RunResult r = dde(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        slow->kill(SIGKILL);
        slow->wait(5s);
    }
}

// The numbers leave one way to pass. The server would answer after 30 s and the client would time
// out after 60 s, but the test waits only 20 s, so the client must learn of the death itself.
TEST_F(Processes, ServerKilledDuringARequestGivesServerDied)
{
    auto server = serve({"--delay", "30000", "Svc", "Topic", "A=a"});
    Child client(win16::testing::program("dde"), {"request", "--timeout", "60000", "Svc", "Topic", "A"});
    // Killed while it holds the request (it sleeps in its callback): the client must not wait
    // for its minute.
    ASSERT_TRUE(pump_until([&] { return server->wait_for_output("connect Topic", 20ms); }));
    // The log shows the connect, which comes before the request; this pause gives the request time
    // to reach the server's callback.
    usleep(100 * 1000);
    server->kill(SIGKILL);
    RunResult r = client.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("DMLERR_SERVER_DIED"), std::string::npos) << r.err;
}

// Watches registrations from an instance in this process, first for a server that is asked to stop
// and then for one that is killed outright. The callbacks arrive while pump_until turns the event
// loop.
TEST_F(Processes, RegistrationsReachEveryInstanceAlsoWhenAServerDies)
{
    std::vector<std::pair<UINT, std::string>> heard;
    // Exists before either server starts, so that it hears both registrations.
    Local watcher(APPCMD_CLIENTONLY);
    watcher.handler = [&](UINT type, UINT, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA, DWORD, DWORD) -> HDDEDATA {
        if (type == XTYP_REGISTER || type == XTYP_UNREGISTER) {
            heard.emplace_back(type, watcher.text(hsz1));
            EXPECT_NE(watcher.text(hsz2).find(watcher.text(hsz1)), std::string::npos); // the instance's own name
        }
        return 0;
    };
    auto count = [&](UINT type, const std::string& name) {
        size_t n = 0;
        for (auto& [t, s] : heard)
            n += t == type && s == name;
        return n;
    };
    {
        auto orderly = serve({"Orderly", "T", "A=a"});
        ASSERT_TRUE(pump_until([&] { return count(XTYP_REGISTER, "Orderly") == 1; }));
        orderly->kill(SIGTERM);
        ASSERT_TRUE(pump_until([&] { return count(XTYP_UNREGISTER, "Orderly") == 1; }));
        orderly->wait(5s);
    }
    {
        auto doomed = serve({"Doomed", "T", "A=a"});
        ASSERT_TRUE(pump_until([&] { return count(XTYP_REGISTER, "Doomed") == 1; }));
        // A process ended by SIGKILL runs no more code and cannot unregister its name, so the
        // notice must come from elsewhere.
        doomed->kill(SIGKILL);
        ASSERT_TRUE(pump_until([&] { return count(XTYP_UNREGISTER, "Doomed") == 1; }));
    }
    // Gone means gone: nobody answers for the dead server's name.
    EXPECT_EQ(dde({"request", "Doomed", "T", "A"}).exit_code, 1);
}

TEST_F(Processes, ProgramsStartingAtOnceShareOneDesktop)
{
    // Eight servers start together on a fresh prefix, each maybe starting a desktop server: all
    // of them must end up on the one that won, or some names would be out of reach.
    std::vector<std::unique_ptr<Child>> servers;
    // The children are made directly and not through serve(), which waits for "ready" and would
    // start them one after the other.
    for (int i = 0; i < 8; ++i)
        servers.push_back(std::make_unique<Child>(
            win16::testing::program("dde"),
            std::vector<std::string>{"serve", "Svc" + std::to_string(i), "T", "A=" + std::to_string(i)}));
    for (auto& server : servers)
        ASSERT_TRUE(server->wait_for_output("ready\n", 15s)) << server->err();
    // Each server's item holds its own number, so an answer also proves that the right server gave
    // it.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(dde({"request", "Svc" + std::to_string(i), "T", "A"}).out, std::to_string(i));
}

// A forked child gives up root, connects to the desktop's socket and sends a greeting. Its exit
// code tells the parent what happened: 0 no answer, 1 an answer, 2 no connection, 3 the change of
// user failed.
TEST_F(Processes, AnotherUserGetsNowhere)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    auto server = serve({"Svc", "T", "A=a"});
    // The file system keeps another user out twice (the private directory, the socket's mode).
    // A second name for the socket in an open directory, and an open mode on this desktop's
    // socket alone, leave the desktop's own check of its peer as what stands in the way.
    std::filesystem::path socket = win16::Prefix(prefix.path()).runtime_dir() / "desktop.sock";
    // A writable array, because mkdtemp puts the name it chose in place of the X's.
    char open_tmpl[] = "/tmp/win16-peer-XXXXXX";
    ASSERT_NE(mkdtemp(open_tmpl), nullptr);
    std::filesystem::path open_dir = open_tmpl;
    // mkdtemp makes the directory for its owner alone; the other user needs search permission to
    // reach the link inside.
    chmod(open_dir.c_str(), 0755);
    std::filesystem::path door = open_dir / "desktop.sock";
    // A hard link is a second name for the same inode, so the chmod of the socket below applies to
    // this name too. Linking fails across file systems, and then the test is skipped.
    if (link(socket.c_str(), door.c_str()) != 0) {
        std::filesystem::remove_all(open_dir);
        GTEST_SKIP() << "cannot link the socket into an open directory";
    }
    chmod(socket.c_str(), 0777);
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group. The child leaves through _exit on every path, so that it never runs the parent's
        // destructors or the rest of the tests.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = socket_fd_for(door);
        if (fd < 0)
            _exit(2); // could not even connect: still nowhere, but not what this test is about
        std::string hello = win16::ddeml::Writer(static_cast<uint8_t>(win16::ddeml::DeskMsg::Hello)).u32(1).u32(1).take();
        // The desktop may already have closed it: no SIGPIPE for that.
        [[maybe_unused]] ssize_t n = send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        pollfd p {fd, POLLIN, 0};
        char buf[64];
        // A closed connection also wakes poll, but read then returns 0 or an error, so only
        // received bytes count as an answer. Silence for 5 s counts as none.
        bool answered = poll(&p, 1, 5000) > 0 && read(fd, buf, sizeof buf) > 0;
        _exit(answered ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    chmod(socket.c_str(), 0700);
    std::filesystem::remove_all(open_dir);
    // The exit code means something only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0); // the connection was closed unanswered
    EXPECT_EQ(dde({"request", "Svc", "T", "A"}).exit_code, 0); // and the desktop serves its own user
}

// Follows the desktop server through its lock file: held while it runs, free once it has gone.
TEST_F(Processes, DesktopServerLeavesAfterTheLastProgram)
{
    auto server = serve({"Svc", "T", "A=a"});
    EXPECT_EQ(dde({"request", "Svc", "T", "A"}).exit_code, 0);
    server->kill(SIGTERM);
    server->wait(5s);
    // Its lock is free once it has gone (within its grace period and a margin).
    std::string lock = win16::Prefix(prefix.path()).runtime_dir() / "desktop.lock";
    bool free = pump_until([&] {
        // Opened without O_CREAT, so a missing lock file counts as not yet free instead of being
        // made here.
        int fd = open(lock.c_str(), O_RDWR);
        if (fd < 0)
            return false;
        // LOCK_NB makes this a probe that fails at once while the lock is held. Closing the
        // descriptor gives up a lock just won, so the probe does not stand in the way of the next
        // desktop server.
        bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return got;
    }, 15s);
    EXPECT_TRUE(free);
    // And the next program starts a new one.
    auto again = serve({"Svc", "T", "A=b"});
    // The value is "b" this time, so the answer can only come from the new server.
    EXPECT_EQ(dde({"request", "Svc", "T", "A"}).out, "b");
}

} // namespace
