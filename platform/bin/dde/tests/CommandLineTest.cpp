// dde as a command-line tool: how each long-running verb ends (signals, a reader that goes
// away), and the options it refuses.
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::RunResult;

namespace {

// Runs the built dde program as a child process and checks what a shell or user sees of it: exit
// status, signal, output and error text, and whether the runtime directory goes away. A test
// usually starts a server with serve(), which waits for its "ready" line, and then talks to it
// through dde() for commands that end by themselves or start() for ones that keep running. Tests
// that look for leftovers must end the server first, since the directory is expected to go only
// after the last program has left.
class DdeCommandLine : public ::testing::Test {
protected:
    win16::testing::TempPrefix prefix;

    RunResult dde(const std::vector<std::string>& args, const std::string& input = "")
    {
        return win16::testing::run(program("dde"), args, input, 30s);
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& args)
    {
        return std::make_unique<Child>(program("dde"), args);
    }
    std::unique_ptr<Child> serve(const std::vector<std::string>& args)
    {
        // The wait is checked with EXPECT because gtest's ASSERT macros need a function returning
        // void. A server that never gets ready therefore marks the test as failed, but the caller
        // still receives it and goes on.
        std::vector<std::string> all{"serve"};
        all.insert(all.end(), args.begin(), args.end());
        auto server = start(all);
        EXPECT_TRUE(server->wait_for_output("ready\n", 20s)) << server->err();
        return server;
    }
    static bool wait_for_error(Child& child, const std::string& needle, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // The text is looked for before the clock, so a message that has already arrived counts
        // even when the time is up.
        while (child.err().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // This text is not expected in the output, so the call serves as a pause of up to 50
            // ms between looks at the error text.
            child.wait_for_output("\x01never", 50ms);
        }
        return true;
    }
    bool runtime_dir_gone()
    {
        auto dir = win16::Prefix::runtime_dir_for(prefix.path());
        // The desktop stays for a grace period after its last program has gone, so the directory
        // is polled: 200 looks 50 ms apart allow about 10 seconds.
        for (int i = 0; i < 200; ++i) {
            if (!std::filesystem::exists(dir))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// Each long-running verb, once it is running, and a termination signal: it ends in order.
struct Running {
    const char* verb;
    std::function<std::unique_ptr<Child>(DdeCommandLine&)> start;
};

class LongRunningVerbs : public DdeCommandLine, public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

TEST_P(LongRunningVerbs, EndWithStatusZeroOnATerminationSignal)
{
    auto [verb, sig] = GetParam();
    auto server = serve({"Svc", "Topic", "Item=first"});
    std::unique_ptr<Child> child;
    std::string v = verb;
    // Each branch waits for proof that the verb is at work before the signal is sent. A signal
    // that came during startup could kill the process by default action and fail the test for the
    // wrong reason.
    if (v == "serve") {
        child = serve({"Other", "Topic", "Item=x"});
    } else if (v == "monitor") {
        child = start({"monitor"});
        ASSERT_TRUE(wait_for_error(*child, "watching", 20s)) << child->err();
    } else if (v == "advise") {
        child = start({"advise", "Svc", "Topic", "Item"});
        // The proof comes from the server's output here: it reports the advise loop once the
        // client has set it up.
        ASSERT_TRUE(server->wait_for_output("advstart Item", 20s)) << child->err();
    } else {
        child = start({"run", "Svc", "Topic"});
        child->write_stdin("request Item\n");
        ASSERT_TRUE(child->wait_for_output("first\n", 20s)) << child->err();
    }
    child->kill(sig);
    RunResult end = child->wait(20s);
    // A signal of 0 means that the process exited by itself; the exit code alone would not tell
    // that apart from being killed.
    EXPECT_EQ(end.signal, 0) << verb << " died of the signal";
    EXPECT_EQ(end.exit_code, 0) << verb << ": " << end.err;
    // The first server is still connected to the desktop, so it has to end before the runtime
    // directory can be expected to go.
    server->kill(SIGTERM);
    EXPECT_EQ(server->wait(20s).exit_code, 0);
    EXPECT_TRUE(runtime_dir_gone());
}

INSTANTIATE_TEST_SUITE_P(Dde, LongRunningVerbs,
                         ::testing::Combine(::testing::Values("serve", "monitor", "advise", "run"),
                                            ::testing::Values(SIGHUP, SIGTERM, SIGINT)),
                         [](const auto& info) {
                             // gtest wants unique names of letters, digits and underscores, such
                             // as "serve_HUP". Any signal other than SIGHUP and SIGTERM gets
                             // "_INT", so a fourth one needs its own suffix or the names collide.
                             int sig = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param)) +
                                    (sig == SIGHUP ? "_HUP" : sig == SIGTERM ? "_TERM" : "_INT");
                         });

// A signal while `dde run` waits for an answer ends the script there, not after the answer.
TEST_F(DdeCommandLine, RunEndsInTheMiddleOfACommand)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // A server that sits on each request for a minute (it is killed at the end).
        std::string service = "Slow" + std::to_string(sig);
        // The signal number is part of the service name (Slow15, then Slow2 on Linux), so the
        // second round cannot reach the first round's server.
        auto server = serve({"--delay", "60000", service, "Topic", "Item=late"});
        // The 120 s timeout outlasts the server's 60 s delay, and both outlast the 20 s wait
        // below, so neither an answer nor a timeout can be what ends the script in time.
        Child run(program("dde"), {"run", "--timeout", "120000", service, "Topic"});
        ASSERT_TRUE(server->wait_for_output("connect Topic", 20s));
        // With a second request queued, a signal that only broke off the current command would
        // leave the script waiting again.
        run.write_stdin("request Item\nrequest Item\n");
        std::this_thread::sleep_for(300ms); // the first request on its way, most likely
        run.kill(sig);
        RunResult end = run.wait(20s);
        EXPECT_FALSE(end.timed_out) << "it waited for the answer";
        EXPECT_EQ(end.signal, 0);
        EXPECT_EQ(end.exit_code, 0) << end.err;
        EXPECT_EQ(end.out.find("late"), std::string::npos) << end.out;
    }
}

// Piped into head: the reader goes after one line, and the writer ends in order with it.
TEST_F(DdeCommandLine, AClosedPipeEndsTheVerbAndItsDesktopGoes)
{
    auto server = serve({"Svc", "Topic", "Item=x"});
    std::string dde_path = program("dde").string();
    for (const char* command : {"monitor --service Svc", "advise Svc Topic Item"}) {
        SCOPED_TRACE(command);
        // PIPESTATUS[0] is the verb's own status, where $? would give that of head. It is a bash
        // feature, hence bash by name. The output of head is discarded, so only the status line
        // reaches the test.
        Child pipeline("/bin/bash", {"-c", "'" + dde_path + "' " + command + " | head -n 1 >/dev/null; "
                                                                            "echo \"status ${PIPESTATUS[0]}\""});
        // Events (and advise data) until the pipeline has ended.
        bool ended = false;
        // A writer learns that its reader has gone only when it next writes, so new values (n0,
        // n1, ...) keep coming until the status line appears.
        for (int i = 0; i < 400 && !ended; ++i) {
            dde({"poke", "Svc", "Topic", "Item", "n" + std::to_string(i)});
            ended = pipeline.wait_for_output("status ", 10ms);
        }
        ASSERT_TRUE(ended) << "the verb went on writing into a closed pipe";
        RunResult r = pipeline.wait(10s);
        EXPECT_NE(r.out.find("status 0"), std::string::npos) << r.out << r.err;
    }
    server->kill(SIGTERM);
    server->wait(20s);
    EXPECT_TRUE(runtime_dir_gone()) << "a program left its runtime directory behind";
}

// --if-running (for shell completion): an answer from a desktop that runs, and from one that
// does not, exit 1 without making its prefix, its runtime directory or its server.
TEST_F(DdeCommandLine, IfRunningNeverStartsADesktop)
{
    std::filesystem::path absent = prefix.scratch("elsewhere") / "absent-prefix";
    RunResult r = win16::testing::run(program("dde"), {"wildconnect", "--if-running"}, "", 30s,
                                      {{"WIN16_PREFIX", absent.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Completion runs in the middle of a user's typing, so the refusal must print nothing on
    // either stream.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_FALSE(std::filesystem::exists(win16::Prefix::runtime_dir_for(absent)));

    auto server = serve({"Svc", "Topic", "Item=x"});
    r = dde({"wildconnect", "--if-running", "Svc"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Svc\tTopic\n");
}

TEST_F(DdeCommandLine, MonitorRefusesATypeThatNamesNothing)
{
    // One unknown name spoils a whole list, as in "poke,nonsense", and a bare prefix such as
    // "wm_dde_" names nothing.
    for (const char* type : {"bogus", "XTYP_BOGUS", "poke,nonsense", "wm_dde_"}) {
        SCOPED_TRACE(type);
        // Zero seconds keeps a type that is wrongly accepted from leaving the monitor running.
        RunResult r = dde({"monitor", "--type", type, "--seconds", "0"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("no such type"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: dde monitor"), std::string::npos) << r.err;
    }
    // These are accepted with or without their prefix, in either case, and as a comma-separated
    // list.
    for (const char* type : {"poke", "XTYP_POKE", "wm_dde_data", "conv", "links", "connect", "advstop",
                             "DMLERR_BUSY", "mh_create", "error,hsz"}) {
        SCOPED_TRACE(type);
        RunResult r = dde({"monitor", "--type", type, "--seconds", "0"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

// Text comes out as text: a shell's $(...) and grep take it as it is.
TEST_F(DdeCommandLine, TextAnswersWorkInAShell)
{
    auto server = serve({"Svc", "Topic", "Item=one line"});
    std::string dde_path = program("dde").string();
    // The shell strips the trailing newline inside $(...), so the brackets show that nothing else
    // surrounds the text. The count of 1 from grep shows that the line is matched in a pipe too.
    RunResult r = win16::testing::run("/bin/bash", {"-c", "v=$('" + dde_path + "' request Svc Topic Item) && echo \"[$v]\"; "
                                                          "'" + dde_path + "' request Svc Topic Item | grep -c 'one line'"});
    EXPECT_EQ(r.out, "[one line]\n1\n");
    EXPECT_EQ(r.err, "") << "no warning of a null byte, no binary file";
}

} // namespace
