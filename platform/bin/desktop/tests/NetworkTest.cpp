// Two prefixes stand for two machines: desktop A, where the tests' programs run, reaches desktop
// B as node LOOPHOST through a private sshd on 127.0.0.1. Everything crosses the real link: ssh,
// sshd, the relay on B's side and the programs on both.
#include "Desktop.h"
#include "NeedleFiles.h"

#include "win16/core/Prefix.h"
#include "win16/testing/SshServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ferret::testing::Desktop;
using ferret_test::ExpectEveryNameFileAfterFile;
using ferret_test::SpurtReaderScript;
using ferret_test::WriteNeedleFiles;
using win16::testing::Child;
using win16::testing::Json;
using win16::testing::program;
using win16::testing::RunResult;

namespace {

std::vector<std::string> read_cmdline(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0'))
        words.push_back(word);
    return words;
}

// The ssh processes that run a link to the server at `port`.
std::vector<pid_t> ssh_links_to(int port)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (proc && true) {
        dirent* entry = readdir(proc);
        if (!entry)
            break;
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        auto argv = read_cmdline(pid);
        if (argv.empty() || fs::path(argv[0]).filename() != "ssh")
            continue;
        auto p = std::find(argv.begin(), argv.end(), "-p");
        bool relay = !argv.empty() && argv.back().find("--relay") != std::string::npos;
        if (relay && p != argv.end() && p + 1 != argv.end() && *(p + 1) == std::to_string(port))
            found.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

bool holds_exactly(std::vector<std::string> items, std::vector<std::string> expected)
{
    std::sort(items.begin(), items.end());
    std::sort(expected.begin(), expected.end());
    return items == expected;
}

class RemoteNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sshd.running()) << sshd.why();
        remote_drive = remote.scratch("drive_c");
        std::ofstream ini(desk.prefix() / "SYSTEM.INI");
        ini << win16::kDefaultSystemIni << "\n[Network]\n"
            << "LOOPHOST=" << sshd.destination() << "\n"
            << "LOOPHOST.Options=" << sshd.client_options_text() << "\n"
            << "LOOPHOST.Prefix=" << remote.path().string() << "\n"
            << "LOOPHOST.Program=" << program("win16desk").string() << "\n";
    }

    void TearDown() override
    {
        if (client) {
            if (main_window)
                desk.ctl({"close", std::to_string(main_window)});
            client->wait(10s);
        }
        for (auto* child : {&server, &helper})
            if (*child) {
                (*child)->kill(SIGTERM);
                (*child)->wait(10s);
            }
    }

    std::map<std::string, std::string> remote_env() const
    {
        return {{"WIN16_PREFIX", remote.path().string()},
                {"WIN16_DRIVES", "C=" + remote_drive.string()},
                {"WIN16_UI", "headless"}};
    }

    // dde on desktop B itself, and on desktop A (whose services named \\LOOPHOST\ are B's).
    RunResult remote_dde(const std::vector<std::string>& args, const std::string& input = "") const
    {
        return win16::testing::run(program("dde"), args, input, 30s, remote_env());
    }
    RunResult local_dde(const std::vector<std::string>& args, const std::string& input = "") const
    {
        return win16::testing::run(program("dde"), args, input, 30s);
    }

    std::unique_ptr<Child> start_remote(const std::string& name, const std::vector<std::string>& args = {}) const
    {
        return std::make_unique<Child>(program(name), args, remote_env());
    }

    void start_remote_server()
    {
        remote.write_file(remote_drive / "NOTES.TXT", "some ferret notes");
        remote.write_file(remote_drive / "README.TXT", "A FERRET, in capitals");
        remote.write_file(remote_drive / "OTHER.TXT", "nothing to see here");
        server = start_remote("ferretsv");
        ASSERT_TRUE(Desktop::eventually(
            [&] { return remote_dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }))
            << "ferretsv does not answer: " << server->err();
        auto r = remote_dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\*.*"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // ferretui on desktop A, set to node LOOPHOST; A's own drive holds other files than B's.
    void start_client(const std::string& flags_and_delay = "")
    {
        desk.write("LOCAL.TXT", "a ferret on this machine");
        client = desk.start("ferretui");
        auto window = desk.wait_for("window", "Ferret Client");
        ASSERT_TRUE(window) << "no client window: " << client->err();
        main_window = window->num("hwnd");
        command(2);
        auto dlg = desk.wait_for("dialog", "Configure Search");
        ASSERT_TRUE(dlg);
        std::string h = std::to_string(dlg->num("hwnd"));
        if (!flags_and_delay.empty()) {
            desk.ctl({"click", h, "202"});
            ASSERT_TRUE(Desktop::eventually([&] {
                auto now = desk.dump(dlg->num("hwnd"));
                const Json* c = now ? now->child_with_id(204) : nullptr;
                return c && c->flag("enabled");
            }));
            desk.ctl({"set", h, "204", flags_and_delay});
        }
        desk.ctl({"set", h, "207", "LOOPHOST"});
        desk.ctl({"click", h, "1"});
        ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));
        ASSERT_FALSE(desk.wait_for([](const Json& j) { return j.str("kind") == "msgbox"; }, 1s))
            << "the configuration did not reach B";
    }

    void command(int id) const
    {
        auto r = desk.ctl({"command", std::to_string(main_window), std::to_string(id)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    std::vector<std::string> found() const
    {
        auto d = desk.dump(main_window);
        const Json* list = d ? d->child_with_id(100) : nullptr;
        return list ? list->items() : std::vector<std::string>{};
    }

    void find(const std::string& text)
    {
        command(1);
        auto dlg = desk.wait_for("dialog", "Find String");
        ASSERT_TRUE(dlg) << "no Find dialog";
        auto d = desk.dump(dlg->num("hwnd"));
        ASSERT_TRUE(d);
        const Json* edit = d->find_child([](const Json& c) { return c.str("class") == "EDIT"; });
        const Json* next = d->find_child([](const Json& c) {
            return c.str("class") == "BUTTON" && c.str("text").find("Find Next") != std::string::npos;
        });
        ASSERT_TRUE(edit && next);
        std::string hwnd = std::to_string(dlg->num("hwnd"));
        ASSERT_EQ(desk.ctl({"set", hwnd, std::to_string(edit->num("id")), text}).exit_code, 0);
        ASSERT_EQ(desk.ctl({"click", hwnd, std::to_string(next->num("id"))}).exit_code, 0);
        ASSERT_TRUE(desk.wait_gone(dlg->num("hwnd")));
    }

    // The next message box, answered once read.
    std::optional<Json> box(std::chrono::milliseconds timeout = 15s)
    {
        auto b = desk.wait_for([](const Json& j) { return j.str("kind") == "msgbox"; }, timeout);
        if (b) {
            desk.ctl({"answer", std::to_string(b->num("hwnd")), "OK"});
            desk.wait_gone(b->num("hwnd"));
        }
        return b;
    }

    win16::testing::SshServer sshd;
    win16::testing::TempPrefix remote; // B; made before A, so that A is this process's prefix
    Desktop desk;                      // A
    fs::path remote_drive;
    std::unique_ptr<Child> server, helper, client;
    long main_window = 0;
};

TEST_F(RemoteNode, SystemAnswersAcrossTheLinkAreTheServersOwn)
{
    start_remote_server();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* item : {"Help", "Topics", "SysItems", "Status", "Formats"}) {
        auto there = remote_dde({"request", "Ferret Server", "System", item});
        auto across = local_dde({"request", "\\\\LOOPHOST\\Ferret Server", "System", item});
        ASSERT_EQ(across.exit_code, 0) << item << ": " << across.err;
        EXPECT_EQ(across.out, there.out) << item;
    }
    auto help = local_dde({"request", "\\\\loophost\\ferret server", "System", "Help"});
    EXPECT_EQ(help.exit_code, 0) << "node and service names are compared without regard to case: " << help.err;
    EXPECT_EQ(help.out.size(), 518u);
    EXPECT_EQ(ssh_links_to(sshd.port()).size(), 1u) << "one link per node, reused by each conversation";
}

TEST_F(RemoteNode, AnUnusedLinkClosesAndTheNextConnectionOpensItAgain)
{
    std::ofstream(desk.prefix() / "SYSTEM.INI", std::ios::app) << "IdleTimeout=1\n";
    helper = start_remote("dde", {"serve", "Probe", "Topic", "Item=hello"});
    ASSERT_TRUE(helper->wait_for_output("ready", 15s)) << helper->err();
    // Something on desktop A keeps its desktop server, and so the link's owner, alive.
    Child keeper(program("dde"), {"serve", "Keeper", "Topic", "Item=x"}, {{"WIN16_UI", "headless"}});
    ASSERT_TRUE(keeper.wait_for_output("ready", 15s)) << keeper.err();

    EXPECT_EQ(local_dde({"request", "\\\\LOOPHOST\\Probe", "Topic", "Item"}).out, "hello");
    ASSERT_EQ(ssh_links_to(sshd.port()).size(), 1u);
    EXPECT_TRUE(Desktop::eventually([&] { return ssh_links_to(sshd.port()).empty(); }, 10s))
        << "the link stayed open with nothing on it";
    EXPECT_EQ(local_dde({"request", "\\\\LOOPHOST\\Probe", "Topic", "Item"}).out, "hello");
    keeper.kill(SIGTERM);
    keeper.wait(10s);
}

TEST_F(RemoteNode, EveryTransactionCrossesTheLinkAsItRunsOnTheNodeItself)
{
    helper = start_remote("dde", {"serve", "Probe", "Topic", "Item=hello", "Other=second"});
    ASSERT_TRUE(helper->wait_for_output("ready", 15s)) << helper->err();
    const std::string script = "poke Item start\n"
                               "request Item\n"
                               "request Other\n"
                               "request Missing\n"
                               "execute [Run(1)]\n"
                               "advstart Item\n"
                               "poke Item news\n"
                               "wait 1 5\n"
                               "advstop Item\n"
                               "poke Item after\n"
                               "request Item\n";
    auto there = remote_dde({"run", "Probe", "Topic"}, script);
    auto across = local_dde({"run", "\\\\LOOPHOST\\Probe", "Topic"}, script);
    EXPECT_EQ(across.out, there.out);
    EXPECT_EQ(across.exit_code, there.exit_code);
    EXPECT_NE(across.out.find("advdata Topic Item news"), std::string::npos) << across.out;
    // The server saw both clients leave: the disconnect crossed the link too.
    auto disconnects = [&] {
        helper->wait_for_output("\x01", 0ms);
        size_t n = 0;
        for (size_t at = helper->out().find("disconnect"); at != std::string::npos;
             at = helper->out().find("disconnect", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(Desktop::eventually([&] { return disconnects() == 2; })) << helper->out();

    // The client's time-out holds end to end: a server slower than it fails the same way here.
    auto slow = start_remote("dde", {"serve", "--delay", "3000", "Slow", "Topic", "Item=late"});
    ASSERT_TRUE(slow->wait_for_output("ready", 15s)) << slow->err();
    auto slow_there = remote_dde({"request", "--timeout", "500", "Slow", "Topic", "Item"});
    // A connect waits no longer than the client's time-out: for this one the server must be back
    // from that request, and the link open already (a link's start may take longer than 500 ms).
    ASSERT_TRUE(slow->wait_for_output("disconnect", 15s)) << slow->out();
    Child keeper(program("dde"), {"serve", "Keeper", "Topic", "Item=x"}, {{"WIN16_UI", "headless"}});
    ASSERT_TRUE(keeper.wait_for_output("ready", 15s)) << keeper.err();
    EXPECT_EQ(local_dde({"request", "\\\\LOOPHOST\\Probe", "Topic", "Item"}).exit_code, 0);
    auto slow_across = local_dde({"request", "--timeout", "500", "\\\\LOOPHOST\\Slow", "Topic", "Item"});
    EXPECT_NE(slow_across.exit_code, 0);
    EXPECT_EQ(slow_across.out + slow_across.err, slow_there.out + slow_there.err);
    slow->kill(SIGTERM);
    slow->wait(10s);
    keeper.kill(SIGTERM);
    keeper.wait(10s);
}

TEST_F(RemoteNode, APartnerThatDiesAcrossTheLinkEndsTheConversation)
{
    helper = start_remote("dde", {"serve", "Probe", "Topic", "Item=hello"});
    ASSERT_TRUE(helper->wait_for_output("ready", 15s)) << helper->err();
    Child session(program("dde"), {"run", "\\\\LOOPHOST\\Probe", "Topic"});
    session.write_stdin("request Item\n");
    ASSERT_TRUE(session.wait_for_output("hello", 15s)) << session.err();
    helper->kill(SIGKILL);
    helper->wait(10s);
    helper.reset();
    session.write_stdin("request Item\n");
    session.close_stdin();
    auto r = session.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << session.out();
    EXPECT_NE(session.out().find("DMLERR_"), std::string::npos) << session.out();
}

TEST_F(RemoteNode, TheClientSearchesTheFilesOfAnotherMachine)
{
    start_remote_server();
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    find("ferret");
    EXPECT_TRUE(Desktop::eventually([&] { return holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}); }))
        << "list: " << ::testing::PrintToString(found());
}

TEST_F(RemoteNode, TheDdeMenuShowsTheRemoteServersSixAnswers)
{
    start_remote_server();
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    const std::pair<int, const char*> queries[] = {
        {20, "Topics"}, {21, "SysItems"}, {22, "ReturnMessage"}, {23, "Status"}, {24, "Formats"}, {25, "Help"},
    };
    for (const auto& [id, item] : queries) {
        command(id);
        auto b = box();
        ASSERT_TRUE(b) << item;
        EXPECT_EQ(b->str("title"), std::string(item) + " Item");
        EXPECT_EQ(b->str("icon"), "information") << item << ": " << b->str("text");
        // Each box ends with the server's answer (tabs and all); Help is the answer alone.
        std::string answer = remote_dde({"request", "Ferret Server", "System", item}).out;
        answer = answer.substr(0, answer.find('\0'));
        if (std::string(item) == "ReturnMessage")
            continue; // its answer changes with each transaction
        std::string text = b->str("text");
        ASSERT_GE(text.size(), answer.size()) << item;
        EXPECT_EQ(text.substr(text.size() - answer.size()), answer) << item;
        if (std::string(item) == "Help") {
            EXPECT_EQ(text, answer);
        }
    }
}

TEST_F(RemoteNode, ABrokenLinkGivesTheClientItsErrorAndTheNextFindReconnects)
{
    start_remote_server();
    ASSERT_FALSE(HasFatalFailure());
    start_client("1");
    ASSERT_FALSE(HasFatalFailure());
    find("ferret");
    ASSERT_TRUE(Desktop::eventually([&] { return holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}); }))
        << "list: " << ::testing::PrintToString(found());

    auto links = ssh_links_to(sshd.port());
    ASSERT_EQ(links.size(), 1u);
    ASSERT_EQ(kill(links[0], SIGKILL), 0);
    ASSERT_TRUE(Desktop::eventually([&] { return ssh_links_to(sshd.port()).empty(); }));

    command(3); // Clear
    ASSERT_TRUE(Desktop::eventually([&] { return found().empty(); }));
    find("ferret");
    auto error = box();
    ASSERT_TRUE(error) << "the client was not told";
    EXPECT_EQ(error->str("icon"), "exclamation") << error->str("text");

    find("ferret");
    EXPECT_FALSE(box(2s)) << "the next Find did not reconnect";
    EXPECT_TRUE(Desktop::eventually([&] { return holds_exactly(found(), {"C:\\NOTES.TXT", "C:\\README.TXT"}); }))
        << "list: " << ::testing::PrintToString(found());
    EXPECT_EQ(ssh_links_to(sshd.port()).size(), 1u);
}

TEST_F(RemoteNode, AnUnknownNodeFailsAndSaysWhyInItsLog)
{
    // Something on desktop A keeps its desktop server, and so its runtime directory, alive.
    Child keeper(program("dde"), {"serve", "Keeper", "Topic", "Item=x"}, {{"WIN16_UI", "headless"}});
    ASSERT_TRUE(keeper.wait_for_output("ready", 15s)) << keeper.err();
    auto r = local_dde({"request", "--timeout", "2000", "\\\\NOSUCHNODE\\Ferret Server", "System", "Help"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE((r.out + r.err).find("DMLERR_NO_CONV_ESTABLISHED"), std::string::npos) << r.out << r.err;
    std::ifstream log(win16::Prefix::runtime_dir_for(desk.prefix()) / "ssh-NOSUCHNODE.log");
    std::stringstream said;
    said << log.rdbuf();
    EXPECT_NE(said.str().find("nosuchnode"), std::string::npos) << "ssh's message: " << said.str();
    // dde passes on what the link said, and says where the trouble may be.
    EXPECT_NE(r.err.find("can the node be reached? The link said: ssh: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nosuchnode"), std::string::npos) << r.err;
    // A node whose relay is not where the settings say: ssh reaches it, the relay never answers.
    std::ofstream(desk.prefix() / "SYSTEM.INI", std::ios::app)
        << "NORELAY=" << sshd.destination() << "\nNORELAY.Options=" << sshd.client_options_text()
        << "\nNORELAY.Program=/nonexistent/win16desk\n";
    auto norelay = local_dde({"request", "\\\\NoRelay\\Ferret Server", "System", "Help"});
    EXPECT_FALSE(norelay.timed_out);
    EXPECT_NE(norelay.exit_code, 0);
    std::ifstream norelay_log(win16::Prefix::runtime_dir_for(desk.prefix()) / "ssh-NORELAY.log");
    std::stringstream norelay_said;
    norelay_said << norelay_log.rdbuf();
    EXPECT_NE(norelay_said.str().find("/nonexistent/win16desk"), std::string::npos) << norelay_said.str();
    EXPECT_NE(norelay.err.find("/nonexistent/win16desk"), std::string::npos) << norelay.err;

    // A setting that is refused says why, where dde looks.
    std::ofstream(desk.prefix() / "SYSTEM.INI", std::ios::app) << "DASHED=-oProxyCommand=x\n";
    auto dashed = local_dde({"request", "\\\\Dashed\\Ferret Server", "System", "Help"});
    EXPECT_NE(dashed.exit_code, 0);
    EXPECT_NE(dashed.err.find("The link said: win16desk: not connecting to Dashed: the destination of Dashed "
                              "starts with '-'"),
              std::string::npos)
        << dashed.err;

    auto bad = local_dde({"request", "\\\\-oProxyCommand=x\\Ferret Server", "System", "Help"});
    EXPECT_NE(bad.exit_code, 0) << "a node name that is not one never reaches ssh";
    keeper.kill(SIGTERM);
    keeper.wait(10s);
}

TEST_F(RemoteNode, WhatTheLinkSaidReachesTheTerminalWithoutItsControlCharacters)
{
    // What comes back on ssh's error output is partly the node's: an escape sequence in it is not
    // passed on to the user's terminal.
    fs::path fake = desk.prefix() / "fake-ssh";
    std::ofstream(fake) << "#!/bin/sh\nprintf 'ssh: \\033]0;taken\\007 no route\\r\\n' >&2\nexit 255\n";
    ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
    Child keeper(program("dde"), {"serve", "Keeper", "Topic", "Item=x"},
                 {{"WIN16_UI", "headless"}, {"WIN16_SSH", fake.string()}});
    ASSERT_TRUE(keeper.wait_for_output("ready", 15s)) << keeper.err();
    auto r = local_dde({"request", "--timeout", "5000", "\\\\Elsewhere\\Ferret Server", "System", "Help"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("The link said: ssh: ?]0;taken? no route\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos);
    EXPECT_EQ(r.err.find('\007'), std::string::npos);
    keeper.kill(SIGTERM);
    keeper.wait(10s);
}

// A client across the link that reads with long pauses (its output goes through a pipe read in
// spurts) gets every name of a fast pass on B, file after file: desktop A holds back the server
// on B rather than gather what the client has not read yet.
TEST_F(RemoteNode, AClientThatReadsWithPausesAcrossTheLinkGetsEveryName)
{
    const int kFiles = 100;
    const std::string kDir = "ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH";
    const size_t kPerFile = WriteNeedleFiles(remote_drive / kDir, kFiles, 11000);
    std::string dos_dir = "C:\\" + kDir;
    std::replace(dos_dir.begin(), dos_dir.end(), '/', '\\');
    server = start_remote("ferretsv", {"/fast"});
    ASSERT_TRUE(Desktop::eventually(
        [&] { return remote_dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }))
        << "ferretsv does not answer: " << server->err();
    ASSERT_EQ(remote_dde({"poke", "Ferret Server", "Search", "Configure", "0 0 " + dos_dir}).exit_code, 0);

    std::string script =
        SpurtReaderScript(program("dde").string(), "\\\\LOOPHOST\\Ferret Server", kFiles * kPerFile, 4);
    RunResult r = win16::testing::run("/bin/sh", {"-c", script}, "", 300s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ExpectEveryNameFileAfterFile(r.out, dos_dir, kFiles, kPerFile);
}

// A client across the link that stops reading is cut off at the server on B as a disconnect (its
// text freed, no box), as one on B itself is; desktop A does not gather the server's output for it
// meanwhile, and other clients on both desktops are answered throughout.
TEST_F(RemoteNode, AClientThatStopsReadingAcrossTheLinkIsCutOffAtTheServerAsADisconnect)
{
    WriteNeedleFiles(remote_drive / "DOCS", 400, 3000);
    server = start_remote("ferretsv", {"/fast"});
    ASSERT_TRUE(Desktop::eventually(
        [&] { return remote_dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }))
        << "ferretsv does not answer: " << server->err();
    ASSERT_EQ(remote_dde({"poke", "Ferret Server", "Search", "Configure", "1 0 C:\\DOCS"}).exit_code, 0);

    Child stopped(program("dde"), {"run", "\\\\LOOPHOST\\Ferret Server", "Search"});
    stopped.write_stdin("advstart Find\npoke Find needle\nwait 100000000 600\n");
    ASSERT_TRUE(stopped.wait_for_output("advdata Search Find C:\\DOCS\\", 30s)) << stopped.err();
    stopped.kill(SIGSTOP);

    Child asker(program("dde"), {"run", "--timeout", "10000", "\\\\LOOPHOST\\Ferret Server", "System"});
    std::string answers;
    int failed = 0;
    std::string progress;
    long most_searched = -1; // files of the pass searched, as seen while the search went on
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        asker.write_stdin("request Status\n");
        answers += "Ready\n";
        ASSERT_TRUE(asker.wait_for_output(answers, 15s)) << "the held conversation went unanswered: " << asker.out();
        RunResult across = local_dde({"request", "--timeout", "10000", "\\\\LOOPHOST\\Ferret Server", "System", "Status"});
        failed += across.exit_code != 0 || across.out != "Ready";
        RunResult there = remote_dde({"request", "--timeout", "10000", "Ferret Server", "Search", "Progress"});
        failed += there.exit_code != 0;
        progress = there.out;
        if (progress.rfind("Idle\t", 0) == 0)
            break;
        std::istringstream fields(progress);
        std::string state, dir, searched;
        if (std::getline(fields, state, '\t') && std::getline(fields, dir, '\t') && std::getline(fields, searched, '\t') &&
            state == "Searching")
            most_searched = std::max(most_searched, std::atol(searched.c_str()));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(progress.rfind("Idle\t", 0), 0u) << "the stopped client's text is still searched: " << progress;
    EXPECT_EQ(failed, 0);
    RunResult listed = win16::testing::run(program("win16ctl"), {"list"}, "", 30s, remote_env());
    EXPECT_EQ(listed.out.find("\"kind\":\"msgbox\""), std::string::npos) << listed.out;
    // The server was held back while the client was stopped, a window of names short of it; it
    // did not run on through the pass for desktop A to gather what the client did not read.
    EXPECT_GE(most_searched, 0) << "the search was never seen held back";
    EXPECT_LT(most_searched, 200) << "the server ran on while its client across the link had stopped";

    stopped.kill(SIGCONT);
    stopped.close_stdin();
    auto ended = stopped.wait(30s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_NE(stopped.err().find("the server ended the conversation"), std::string::npos) << stopped.err();
    asker.close_stdin();
    EXPECT_EQ(asker.wait(10s).exit_code, 0);
}

TEST_F(RemoteNode, TheRelayServesOnlyItsOwnUsersDesktopAndDropsABadLink)
{
    // A prefix that another user owns is refused.
    fs::path foreign = remote.scratch("foreign");
    if (getuid() == 0)
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    else
        foreign = "/";
    auto refused = win16::testing::run(program("win16desk"), {"--relay", "--prefix", foreign.string()}, "", 20s);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("another user"), std::string::npos) << refused.err;
    auto by_default = win16::testing::run(program("win16desk"), {"--relay"}, "", 20s, {{"WIN16_PREFIX", foreign.string()}});
    EXPECT_EQ(by_default.exit_code, 1) << "the default prefix is checked as well: " << by_default.err;

    // So is a prefix of ours that reads another user's settings: a SYSTEM.INI that links to their
    // file (whose [Network] would have this user's desktop run ssh as they say), and one made in a
    // directory that others may change.
    fs::path linked = remote.scratch("linked");
    fs::path theirs = remote.scratch("theirs") / "SYSTEM.INI";
    remote.write_file(theirs, "[Network]\nX.Options=-oProxyCommand=sh\n");
    if (getuid() == 0) {
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    }
    fs::create_symlink(theirs, linked / "SYSTEM.INI");
    auto link = win16::testing::run(program("win16desk"), {"--relay", "--prefix", linked.string()}, "", 20s);
    EXPECT_EQ(link.exit_code, 1);
    EXPECT_NE(link.err.find("SYSTEM.INI is a symbolic link"), std::string::npos) << link.err;
    fs::path open_dir = remote.scratch("open");
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    auto made = win16::testing::run(program("win16desk"), {"--relay", "--prefix", (open_dir / "new").string()}, "", 20s);
    EXPECT_EQ(made.exit_code, 1);
    EXPECT_NE(made.err.find("can be changed by other users"), std::string::npos) << made.err;
    EXPECT_FALSE(fs::exists(open_dir / "new"));

    // A frame that is not of the link's protocol ends the relay, and with it the link.
    Child relay(program("win16desk"), {"--relay", "--prefix", remote.path().string()});
    const std::string ready("\x05\x00\x00\x00\x01\x02\x00\x00\x00", 9); // Ready, version 2
    ASSERT_TRUE(relay.wait_for_output(ready, 15s)) << relay.err();
    relay.write_stdin(std::string("\x01\x00\x00\x00\x63", 5));
    auto r = relay.wait(15s);
    EXPECT_FALSE(r.timed_out) << "the relay kept a link that sent garbage";
}

} // namespace
