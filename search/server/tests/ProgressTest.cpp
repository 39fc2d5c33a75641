// Progress on the Search topic, and subfolders, with the real ferretsv and `dde` as its client.
#include "ServerProcess.h"

#include <algorithm>

using namespace ferret_test;

namespace {

// The advise data of one item in a script's output, as the texts they carry.
std::vector<std::string> DataOf(const std::string& out, const std::string& item)
{
    const std::string prefix = "advdata Search " + item + " ";
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (line.rfind(prefix, 0) == 0)
            texts.push_back(line.substr(prefix.size()));
        pos = end + 1;
    }
    return texts;
}

TEST_F(ServerProcess, ProgressIsRequestableAndTopicItemListStaysAsItWas)
{
    StartServer();
    // A fresh server has no directory, and says so.
    EXPECT_EQ(Request("Search", "Progress"), std::string("Idle\t\t0\t0\t0", 12));
    EXPECT_EQ(Request("Search", "TopicItemList"), std::string("TopicItemList\tConfigure\tFind", 29));
    write("NOTES.TXT", "a ferret");
    ASSERT_EQ(Dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\"}).exit_code, 0);
    EXPECT_EQ(Request("Search", "Progress"), std::string("Idle\tC:\\\t0\t0\t0", 15));
    // Like every item, it answers in CF_TEXT only.
    EXPECT_NE(Dde({"request", "--format", "2", "Ferret Server", "Search", "Progress"}).exit_code, 0);
    EXPECT_EQ(StopServer(), 0);
}

// /fast over a tree of many small files: the search posts its Progress no more often than about
// ten times a second, so a pass over 1500 files tells far fewer times than it has files; the
// last word is "Done" with every file searched and every name this conversation was sent.
TEST_F(ServerProcess, ProgressAdvisesAreRateLimitedAndEndInDone)
{
    const int kFiles = 1500;
    for (int i = 0; i < kFiles; ++i)
        write("TREE/D" + std::to_string(i % 30) + "/F" + std::to_string(i) + ".TXT", "a ferret here");
    write("TREE/LETTERS/THANKS.TXT", "no animal");
    StartServer({"/fast"});

    Child script(program("dde"), {"run", "--timeout", "10000", "Ferret Server", "Search"});
    script.write_stdin("advstart Find\nadvstart Progress\npoke Configure 4 0 C:\\TREE\npoke Find ferret\n");
    const std::string done = "Done\tC:\\TREE\t" + std::to_string(kFiles + 1) + "\t" + std::to_string(kFiles + 1) +
                             "\t" + std::to_string(kFiles);
    bool finished = false;
    for (int i = 0; i < 600 && !finished; ++i) {
        script.wait_for_output("\x01", 100ms); // collects what has been printed so far
        auto progress = DataOf(script.out(), "Progress");
        finished = !progress.empty() && progress.back() == done;
    }
    script.close_stdin();
    auto end = script.wait(20s);
    ASSERT_TRUE(finished) << "last: " << (DataOf(script.out(), "Progress").empty() ? "(none)" : DataOf(script.out(), "Progress").back());
    EXPECT_EQ(end.exit_code, 0) << end.err;

    auto progress = DataOf(script.out(), "Progress");
    EXPECT_EQ(DataOf(script.out(), "Find").size(), size_t(kFiles));
    EXPECT_LT(progress.size(), size_t(kFiles / 4)) << "Progress was posted for nearly every file";
    // Every one a Progress text of this pass's directory (a pass this fast may say only "Done").
    for (const std::string& p : progress)
        EXPECT_NE(p.find("\tC:\\TREE\t"), std::string::npos) << p;
    EXPECT_EQ(StopServer(), 0);
}

// The sample drive: letters\THANKS.TXT holds "ferret" and is found only with Include
// Subfolders; LOGO.BIN holds it only behind a zero byte, where a chunk's text has ended, so it
// is never found.
TEST_F(ServerProcess, TheSampleDriveHasAFileFoundOnlyWithSubfolders)
{
    setenv("WIN16_DRIVES", "C=" FERRET_SAMPLES, 1);
    StartServer({"/fast"});
    auto search = [&](const std::string& flags) {
        RunResult r = Script("Search", "advstart Find\npoke Configure " + flags + " 0 C:\\*.*\npoke Find ferret\n"
                                       "wait 100 3\n");
        std::vector<std::string> names = AdviseData(r.out);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    };
    std::vector<std::string> flat = search("0");
    std::vector<std::string> tree = search("4");
    EXPECT_EQ(std::count(flat.begin(), flat.end(), "C:\\LETTERS\\THANKS.TXT"), 0) << ::testing::PrintToString(flat);
    EXPECT_EQ(std::count(tree.begin(), tree.end(), "C:\\LETTERS\\THANKS.TXT"), 1) << ::testing::PrintToString(tree);
    EXPECT_FALSE(flat.empty());
    std::vector<std::string> rest = tree;
    rest.erase(std::remove(rest.begin(), rest.end(), "C:\\LETTERS\\THANKS.TXT"), rest.end());
    EXPECT_EQ(rest, flat) << "the subfolder adds its own file and nothing else";
    for (const auto& names : {flat, tree})
        EXPECT_EQ(std::count(names.begin(), names.end(), "C:\\LOGO.BIN"), 0) << "found behind a zero byte";
    EXPECT_EQ(StopServer(), 0);
}

} // namespace
