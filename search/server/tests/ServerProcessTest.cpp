/*
 * Drives a real ferretsv process from outside, with `dde` as its DDE client and `win16ctl`
 * standing in for the user at its windows. A test puts its files on the private drive C:, starts
 * the server, and then talks to it in one-shot commands, which are separate client processes, or
 * in a script that holds one conversation open. Advise links and search texts belong to a
 * conversation, so the tests that collect found names use scripts. Script output mixes `advdata`
 * lines, read with AdviseData, and one result line per command, which the tests address by
 * position through Results.
 */
#include "ServerProcess.h"

#include <algorithm>

namespace ferret_test {
namespace {

using Strings = std::vector<std::string>;

// Gives a text as it travels in DDE data, with its terminating NUL counted. The NUL is added as a
// one-character string because appending the literal "\0" would add nothing. Text("") is therefore
// one byte long, not empty.
std::string Text(const std::string& s)
{
    return s + std::string(1, '\0');
}

// The bytes are compared exactly, so the line ends matter: text lines end in CR LF, while the two
// blank lines between the sections are a bare LF.
const char kHelp[] =
    "The supported topics are:\r\n"
    "System: Generic DDE server services.\r\n"
    "Search: Text search services.\r\n"
    "\n"
    "The supported System items are:\r\n"
    "Topics: Get a topic list.\r\n"
    "SysItems: Get an item list for this topic.\r\n"
    "ReturnMessage: Get info about the last WM_DDE_ACK sent.\r\n"
    "Status: Get server status.\r\n"
    "Formats: Get a format list.\r\n"
    "Help: Get help info (print this message).\r\n"
    "\n"
    "The supported Search items are:\r\n"
    "TopicItemList: Get an item list for this topic.\r\n"
    "Configure: Set search config parms.\r\n"
    "Find: Search files for a given string.\r\n";

TEST_F(ServerProcess, SystemItemsAnswerTheirExactBytes)
{
    // The ASSERTs inside StartServer leave only that function when they fail; this wrapper also
    // stops the test, which would otherwise go on without a usable server.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    struct {
        const char* topic;
        const char* item;
        std::string bytes;
    } rows[] = {
        {"System", "Topics", Text("Search")},
        {"System", "SysItems", Text("Topics\tSysItems\tReturnMessage\tStatus\tFormats\tHelp")},
        {"System", "ReturnMessage", Text("")},
        {"System", "Status", Text("Ready")},
        {"System", "Formats", Text("1")},
        {"System", "Help", Text(kHelp)},
        {"Search", "TopicItemList", Text("TopicItemList\tConfigure\tFind")},
        // Names in any capitals address the same topics and items.
        {"SYSTEM", "status", Text("Ready")},
        {"search", "TOPICITEMLIST", Text("TopicItemList\tConfigure\tFind")},
    };
    for (auto& r : rows)
        EXPECT_EQ(Request(r.topic, r.item), r.bytes) << r.topic << "/" << r.item;
    // The 518 characters of kHelp and the closing NUL.
    EXPECT_EQ(Request("System", "Help").size(), 519u);
    // TearDown would stop the server too, but it drops the exit code; stopping it here lets the
    // test check for a clean 0.
    EXPECT_EQ(StopServer(), 0);
}

TEST_F(ServerProcess, RefusalsAreTheZeroValueOfEachClass)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    struct {
        std::vector<std::string> args;
    } refused[] = {
        {{"request", "--format", "2", "Ferret Server", "System", "Status"}},
        {{"request", "Ferret Server", "Search", "Topics"}}, // "Topics" belongs to System
        {{"request", "Ferret Server", "Search", "Find"}},
        {{"request", "Ferret Server", "System", "Nothing"}},
        {{"poke", "Ferret Server", "System", "Status", "x"}},
        {{"execute", "Ferret Server", "Search", "[Find(x)]"}},
        {{"request", "Ferret Server", "Other", "Status"}},                   // unknown topic
        {{"request", "--codepage", "437", "Ferret Server", "System", "Status"}}, // context
    };
    // The rows are refused for different reasons, some before a conversation exists and some
    // inside one, so the loop asks only for exit code 1 and some DMLERR_ name.
    for (auto& r : refused) {
        RunResult res = Dde(r.args);
        std::string joined;
        for (auto& a : r.args)
            joined += a + " ";
        EXPECT_EQ(res.exit_code, 1) << joined << res.out;
        EXPECT_NE(res.err.find("DMLERR_"), std::string::npos) << joined << res.err;
    }
    // An unknown topic is refused at the connection itself, so the error is about the missing
    // conversation and not about the item.
    RunResult r = Dde({"request", "Ferret Server", "Other", "Status"});
    EXPECT_NE(r.err.find("DMLERR_NO_CONV_ESTABLISHED"), std::string::npos) << r.err;

    // In a script a refusal is just a result line. The last request shows that the conversation
    // survives two refusals and that the refused poke left Status unchanged.
    RunResult s = Script("System", "advstart Status\npoke Status x\nrequest Status\n");
    EXPECT_EQ(Results(s.out), (Strings{"DMLERR_NOTPROCESSED", "DMLERR_NOTPROCESSED", "Ready"})) << s.out << s.err;
}

TEST_F(ServerProcess, WildConnections)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // With no names given, both service and topic are wild, so each topic of the server yields a
    // connection.
    RunResult all = Dde({"wildconnect"});
    EXPECT_NE(all.out.find("Ferret Server\tSystem\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Ferret Server\tSearch\n"), std::string::npos) << all.out;
    // Relies on the two checks above: if the Search line were missing, find would return npos and
    // this comparison would still hold.
    EXPECT_LT(all.out.find("Ferret Server\tSystem\n"), all.out.find("Ferret Server\tSearch\n"));

    // An empty service name is the wildcard; only the topic narrows the match.
    RunResult search = Dde({"wildconnect", "", "Search"});
    EXPECT_EQ(search.out, "Ferret Server\tSearch\n") << search.err;
    RunResult named = Dde({"wildconnect", "ferret server", "SYSTEM"});
    std::string sNamed = named.out;
    // The match ignores case, and the reply is lowered so that the test does not depend on which
    // spelling is echoed.
    std::transform(sNamed.begin(), sNamed.end(), sNamed.begin(), ::tolower);
    EXPECT_EQ(sNamed, "ferret server\tsystem\n") << named.err;
    RunResult other = Dde({"wildconnect", "Other Server", "Search"});
    EXPECT_EQ(other.out.find("Ferret Server"), std::string::npos) << other.out;
}

TEST_F(ServerProcess, SearchesADirectoryForAClient)
{
    write("DOCS/README.TXT", "Read me: the Needle is here.");
    write("DOCS/OTHER.TXT", "nothing to see");
    write("DOCS/NOTES.DOC", "needle needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The search ignores case and reports a file once per occurrence: NOTES.DOC holds the word
    // twice and README.TXT once, which makes the three names the wait asks for within 20 seconds.
    RunResult r = Script("Search",
                         "poke Configure 0 0 C:\\DOCS\\\n"
                         "advstart Find\n"
                         "poke Find NEEDLE\n"
                         "wait 3 20\n");
    Strings names = AdviseData(r.out);
    // Sorted because the order in which the directory yields its files is not part of what is
    // tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"C:\\DOCS\\NOTES.DOC", "C:\\DOCS\\NOTES.DOC", "C:\\DOCS\\README.TXT"})) << r.out << r.err;
    Strings results = Results(r.out);
    ASSERT_GE(results.size(), 3u) << r.out;
    EXPECT_EQ(results[0], "DDE_FACK");
    EXPECT_EQ(results[1], "TRUE");
    EXPECT_EQ(results[2], "DDE_FACK");
    EXPECT_EQ(StopServer(), 0);
}

TEST_F(ServerProcess, SameTextTwiceAndTheNinthText)
{
    write("D/A.TXT", "one needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Two equal texts and six others fill the eight slots, so a repeated text takes a slot of its
    // own. Results 0 and 1 belong to Configure and advstart, 2 to 9 to these pokes, and 10 to the
    // ninth text.
    std::string sScript = "poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\npoke Find needle\n";
    for (int i = 0; i < 6; ++i)
        sScript += "poke Find other" + std::to_string(i) + "\n";
    sScript += "poke Find ninth\nwait 2 20\n";
    RunResult r = Script("Search", sScript);
    Strings results = Results(r.out);
    ASSERT_GE(results.size(), 11u) << r.out;
    for (int i = 2; i < 10; ++i)
        EXPECT_EQ(results[i], "DDE_FACK") << i;
    EXPECT_EQ(results[10], "DMLERR_NOTPROCESSED");
    // One occurrence in one file, yet two names: each registration of the text reports it
    // separately.
    EXPECT_EQ(AdviseData(r.out), (Strings{"C:\\D\\A.TXT", "C:\\D\\A.TXT"})) << r.out;
}

// A client that goes takes its texts with it: the slots it held are free for the next client.
TEST_F(ServerProcess, AClientsEndFreesItsSearchTexts)
{
    write("D/A.TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Continuous search is on so that the end of a pass does not drop the texts; otherwise the
    // slots could come free without the client leaving.
    std::string sScript = "poke Configure 1 100 C:\\D\nadvstart Find\n";
    for (int i = 0; i < 8; ++i)
        sScript += "poke Find text" + std::to_string(i) + "\n";
    RunResult a = Script("Search", sScript + "poke Find ninth\n");
    Strings results = Results(a.out);
    ASSERT_EQ(results.size(), 11u) << a.out;
    EXPECT_EQ(results[9], "DDE_FACK");
    EXPECT_EQ(results[10], "DMLERR_NOTPROCESSED");

    // The server hears of the end in a moment; until then the slots are still taken.
    RunResult b;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Each try is a new conversation. Its script has no Configure, since the path set by the first
    // client stays in force. Result 1 is the answer to the poke, and the size test keeps that
    // index valid.
    do
        b = Script("Search", "advstart Find\npoke Find needle\nwait 1 5\n");
    while (Results(b.out).size() > 1 && Results(b.out)[1] != "DDE_FACK" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(Results(b.out), (Strings{"TRUE", "DDE_FACK", "1"})) << b.out << b.err;
    EXPECT_EQ(AdviseData(b.out), Strings{"C:\\D\\A.TXT"});
}

TEST_F(ServerProcess, PokeRefusals)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The pokes straddle each limit: a text may have 31 characters but not 32, a path 127 but not
    // 128. Refused and accepted pokes alternate, which also shows that a refusal does not spoil
    // the conversation for the next one.
    RunResult r = Script("Search",
                         "poke Find " + std::string(32, 'x') + "\n"      // 32 characters
                         "poke Find " + std::string(31, 'x') + "\n"      // 31 characters
                         "poke Configure 0 0 C:\\" + std::string(125, 'P') + "\n" // 128 characters
                         "poke Configure 0 0 C:\\" + std::string(124, 'P') + "\n" // 127 characters
                         "poke Configure 0 0 C:\\" + std::string(800, 'P') + "\n" // data over 768 bytes
                         "poke Configure 0 0\n");                        // no path: taken
    EXPECT_EQ(Results(r.out), (Strings{"DMLERR_NOTPROCESSED", "DDE_FACK", "DMLERR_NOTPROCESSED", "DDE_FACK",
                                       "DMLERR_NOTPROCESSED", "DDE_FACK"}))
        << r.out << r.err;
}

TEST_F(ServerProcess, QueuesArePerConversation)
{
    write("D/APPLE.TXT", "apple");
    write("D/PEAR.TXT", "pear");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Search settings are shared by all clients and outlast this one-shot conversation. They are
    // set before either client pokes a text, because a Configure ends a search under way.
    ASSERT_EQ(Dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\D"}).exit_code, 0);

    // Its stdin stays open while the second client runs, so both conversations, and both texts,
    // exist side by side.
    Child a(program("dde"), {"run", "Ferret Server", "Search"});
    a.write_stdin("advstart Find\npoke Find apple\n");
    ASSERT_TRUE(a.wait_for_output("DDE_FACK", 10s)) << a.out() << a.err();
    RunResult b = Script("Search", "advstart Find\npoke Find pear\nwait 1 20\n");
    a.write_stdin("wait 1 20\n");
    a.close_stdin();
    RunResult ra = a.wait(30s);
    // The output is taken from the wait result or, if that is empty, from what the child object
    // has gathered.
    EXPECT_EQ(AdviseData(ra.out.empty() ? a.out() : ra.out), Strings{"C:\\D\\APPLE.TXT"}) << a.out();
    EXPECT_EQ(AdviseData(b.out), Strings{"C:\\D\\PEAR.TXT"}) << b.out;
}

TEST_F(ServerProcess, AConfigureFromAnotherClientEndsTheSearch)
{
    // Enough files that the search is still going when the other client configures.
    for (int i = 0; i < 40; ++i)
        write("D/F" + std::to_string(i) + ".TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Child a(program("dde"), {"run", "Ferret Server", "Search"});
    a.write_stdin("poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\nwait 1 20\n");
    // A first name proves that the search is really running, so the Configure that follows has
    // something to end.
    ASSERT_TRUE(a.wait_for_output("advdata", 20s)) << a.out() << a.err();
    ASSERT_EQ(Dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\D"}).exit_code, 0);
    std::this_thread::sleep_for(3s); // six idle steps: three more files
    // Asks for more names than can come, so the client listens for the whole second and picks up
    // anything still on its way.
    a.write_stdin("wait 100 1\n");
    a.close_stdin();
    a.wait(30s);
    // At most the one name in flight at the Configure; the search would have brought about four.
    EXPECT_LE(AdviseData(a.out()).size(), 2u) << a.out();
}

TEST_F(ServerProcess, ContinuousPassesRepeat)
{
    write("D/A.TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // There is one file with one occurrence, so three names can only come from three passes.
    RunResult r = Script("Search", "poke Configure 1 1 C:\\D\nadvstart Find\npoke Find needle\nwait 3 30\n");
    EXPECT_EQ(AdviseData(r.out), (Strings{"C:\\D\\A.TXT", "C:\\D\\A.TXT", "C:\\D\\A.TXT"})) << r.out;
}

TEST_F(ServerProcess, WithoutContinuousSearchesThePassEndDropsTheTexts)
{
    write("D/A.TXT", "needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The first wait asks for two names but gets one, so it runs its full 4 seconds and gives the
    // pass time to end before the text is poked again.
    RunResult r = Script("Search", "poke Configure 0 5 C:\\D\nadvstart Find\npoke Find needle\nwait 2 4\n"
                                   "poke Find needle\nwait 2 10\n");
    // One name per pass: the second poke starts a second pass.
    EXPECT_EQ(AdviseData(r.out), (Strings{"C:\\D\\A.TXT", "C:\\D\\A.TXT"})) << r.out;
}

// Paced, and unpaced where the file is opened on a helper thread and the box shown by the
// program's own.
class OpenFailure : public ServerProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(OpenFailure, AFileThatCannotBeOpenedIsReportedInABox)
{
    write("D/A.TXT", "needle");
    write("D/B.TXT", "needle");
    std::vector<std::string> args;
    // For the paced case no argument is passed at all, rather than an empty one.
    if (*GetParam())
        args.push_back(GetParam());
    ASSERT_NO_FATAL_FAILURE(StartServer(args));
    // The file must be held before the text is poked, or the search could open it first and no box
    // would appear.
    Child holder(program("dos_share_holder"), {"C:\\D\\A.TXT", "18"}); // OF_READWRITE | OF_SHARE_EXCLUSIVE
    ASSERT_TRUE(holder.wait_for_output("open", 10s)) << holder.out() << holder.err();

    Child a(program("dde"), {"run", "Ferret Server", "Search"});
    a.write_stdin("poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\n");
    RunResult box = Ctl({"wait", "--timeout", "10", "msgbox", "Ferret Server"});
    ASSERT_EQ(box.exit_code, 0) << box.err;
    std::string hBox = box.out.substr(0, box.out.find_first_of("\r\n"));
    RunResult list = Ctl({"list"});
    // The listing is JSON, which doubles backslashes, and the C++ literal doubles them again; the
    // box itself shows C:\D\A.TXT.
    EXPECT_NE(list.out.find("Couldn't open 'C:\\\\D\\\\A.TXT' (Sharing violation)."), std::string::npos) << list.out;
    // While the box is open the server still answers.
    EXPECT_EQ(Request("System", "Status"), Text("Ready"));
    EXPECT_EQ(Ctl({"answer", hBox, "OK"}).exit_code, 0);
    // The search goes on with the other file.
    a.write_stdin("wait 1 20\n");
    a.close_stdin();
    a.wait(30s);
    // The file that failed is skipped, not tried again, and the answered box does not end the
    // pass.
    EXPECT_EQ(AdviseData(a.out()), Strings{"C:\\D\\B.TXT"}) << a.out();
    holder.close_stdin();
    holder.wait(5s);
    EXPECT_EQ(StopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pacing, OpenFailure, ::testing::Values("", "/fast"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test name suffixes must be non-empty and alphanumeric, so neither
                             // "" nor "/fast" could serve as one.
                             return std::string(*info.param ? "Unpaced" : "Paced");
                         });

TEST_F(ServerProcess, AboutBoxClosesOnlyWithOk)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(Ctl({"command", m_hwnd, "20"}).exit_code, 0);
    RunResult dlg = Ctl({"wait", "--timeout", "10", "dialog", "About This Program"});
    ASSERT_EQ(dlg.exit_code, 0) << dlg.err;
    std::string hDlg = dlg.out.substr(0, dlg.out.find_first_of("\r\n"));
    RunResult dump = Ctl({"dump", hDlg});
    EXPECT_NE(dump.out.find("\"Ferret Server\""), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("\"Version 1.0\""), std::string::npos) << dump.out;

    Ctl({"key", hDlg, "esc"});
    // There is no event to wait for when nothing should happen, so the box gets a fixed time in
    // which it could have closed.
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(Ctl({"list"}).out.find("About This Program"), std::string::npos) << "Escape closed the box";
    EXPECT_EQ(Ctl({"click", hDlg, "1"}).exit_code, 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The click can return before the box is gone, so the list is polled; the check after the loop
    // decides, also when the deadline has passed.
    while (Ctl({"list"}).out.find("About This Program") != std::string::npos
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Ctl({"list"}).out.find("About This Program"), std::string::npos);
    EXPECT_EQ(StopServer(), 0);
}

TEST_F(ServerProcess, ClosingTheWindowUnregistersTheService)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(StopServer(), 0);
    // With the service gone the client fails to connect, the same error as for an unknown topic,
    // instead of finding a name left behind by the ended process.
    RunResult r = Dde({"request", "Ferret Server", "System", "Status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("DMLERR_NO_CONV_ESTABLISHED"), std::string::npos) << r.err;
}

} // namespace
} // namespace ferret_test
