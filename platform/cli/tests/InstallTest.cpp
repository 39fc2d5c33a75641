// `cmake --install` into a temporary prefix gives a tree that works from where it was put: the
// programs find their desktop server beside them and the driver in lib/, and a search runs on
// the installed sample drive. `cpack -G DEB` makes a package that depends on what they link.
#include "EveryProgram.h"
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::RunResult;

namespace {

using cli_test::kPrograms;

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "win16-install-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string output_of(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        s_tree = s_dir->path / "usr";
        s_install = win16::testing::run(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", s_tree.string()}, "", 240s);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_EQ(s_install.exit_code, 0) << s_install.out << s_install.err; }

    // A program of the installed tree, with nothing pointing back into the build.
    RunResult run(const std::string& name, const std::vector<std::string>& args, const std::string& input = "",
                  std::map<std::string, std::string> env = {})
    {
        std::vector<std::string> all{"-u", "WIN16_BIN_DIR", "-u", "WIN16_VXD_PATH", "-u", "WIN16_DESKTOP",
                                     (s_tree / "bin" / name).string()};
        all.insert(all.end(), args.begin(), args.end());
        env.emplace("WIN16_PREFIX", prefix.path().string());
        return win16::testing::run("/usr/bin/env", all, input, 60s, env);
    }

    win16::testing::TempPrefix prefix;
    static inline TempDir* s_dir = nullptr;
    static inline fs::path s_tree;
    static inline RunResult s_install;
};

TEST_F(Installed, EverythingIsWhereADebianUserLooks)
{
    for (const char* name : kPrograms)
        EXPECT_TRUE(fs::is_regular_file(s_tree / "bin" / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(s_tree / "lib/ferret-suite/pgroot.386"));
    EXPECT_FALSE(fs::exists(s_tree / "bin/pgroot.386")) << "the driver belongs in lib/";
    EXPECT_TRUE(fs::is_regular_file(s_tree / "share/ferret-suite/samples/README.TXT"));
    EXPECT_TRUE(fs::is_regular_file(s_tree / "share/bash-completion/completions/dde"));
    EXPECT_TRUE(fs::is_regular_file(s_tree / "share/bash-completion/completions/win16ctl"));
    if (!MAN_PAGES_BUILT)
        GTEST_SKIP() << "scdoc is not installed: no manual pages to install";
    for (const char* name : kPrograms)
        EXPECT_TRUE(fs::is_regular_file(s_tree / "share/man/man1" / (std::string(name) + ".1"))) << name;
    EXPECT_TRUE(fs::is_regular_file(s_tree / "share/man/man7/win16.7"));
}

TEST_F(Installed, ProgramsRunFromTheTreeAndSearchTheSampleDrive)
{
    RunResult version = run("ferretsv", {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("ferretsv " PROJECT_VERSION, 0), 0u) << version.out;

    std::map<std::string, std::string> env = {
        {"WIN16_UI", "headless"}, {"WIN16_DRIVES", "C=" + (s_tree / "share/ferret-suite/samples").string()}};
    std::vector<std::string> server_args{"-u", "WIN16_BIN_DIR", "-u", "WIN16_DESKTOP",
                                         "WIN16_PREFIX=" + prefix.path().string(), "WIN16_UI=headless",
                                         "WIN16_DRIVES=" + env["WIN16_DRIVES"], (s_tree / "bin/ferretsv").string(), "/fast"};
    Child server("/usr/bin/env", server_args);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = run("dde", {"request", "Ferret Server", "System", "Status"}, "", env).exit_code == 0;
        if (!up)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "the installed ferretsv did not come up";
    // Only the installed desktop server can be serving: nothing names the build's.
    std::string desktops = output_of("ps -eo args | grep -c '^" + (s_tree / "bin/win16desk").string() + "'");
    EXPECT_EQ(desktops, "1\n");

    RunResult search = run("dde", {"run", "Ferret Server", "Search"},
                           "poke Configure 0 0 C:\\*.*\nadvstart Find\npoke Find ferret\nwait 1 30\n", env);
    EXPECT_EQ(search.exit_code, 0) << search.out << search.err;
    EXPECT_NE(search.out.find("advdata Search Find C:\\README.TXT"), std::string::npos) << search.out;

    // The driver is found in lib/ from the program's own directory.
    RunResult rootlist = run("rootlist", {}, "\n", {{"WIN16_UI", "console"}});
    EXPECT_EQ(rootlist.exit_code, 0) << rootlist.out << rootlist.err;
    EXPECT_NE(rootlist.out.find("ROOTLIST - Physical"), std::string::npos) << rootlist.out;

    server.kill(SIGTERM);
    EXPECT_EQ(server.wait(20s).exit_code, 0);
}

// The package holds the tree under /usr and depends on the package of every library a program
// links.
TEST(Package, DependsOnThePackagesOfTheLibrariesTheProgramsLink)
{
    if (output_of("command -v dpkg-shlibdeps").empty())
        GTEST_SKIP() << "dpkg-shlibdeps (dpkg-dev) is not installed";
    // The package of the build's install tree, stripped as cpack strips it. cpack left to itself
    // would first bring the build up to date, and relink programs under the feet of the tests
    // running beside this one whenever the tree is older than the last commit.
    TempDir dir, tree;
    RunResult installed = win16::testing::run(
        CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", (tree.path / "usr").string(), "--strip"}, "", 240s);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    RunResult made = win16::testing::run(CPACK_COMMAND,
                                         {"-G", "DEB", "-B", dir.path.string(), "--config",
                                          std::string(BUILD_DIR) + "/CPackConfig.cmake", "-D",
                                          "CPACK_INSTALL_CMAKE_PROJECTS=", "-D",
                                          "CPACK_INSTALLED_DIRECTORIES=" + tree.path.string() + ";/"},
                                         "", 280s);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(dir.path))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_FALSE(deb.empty()) << made.out;

    std::string contents = output_of("dpkg-deb -c " + shell_quoted(deb));
    for (const char* file : {"./usr/bin/ferretsv", "./usr/bin/dde", "./usr/lib/ferret-suite/pgroot.386",
                             "./usr/share/ferret-suite/samples/README.TXT"})
        EXPECT_NE(contents.find(file), std::string::npos) << file;

    std::string depends = output_of("dpkg-deb -f " + shell_quoted(deb) + " Depends");
    std::set<std::string> listed;
    std::istringstream words(depends);
    for (std::string word; std::getline(words, word, ',');) {
        word.erase(0, word.find_first_not_of(' '));
        listed.insert(word.substr(0, word.find_first_of(" (\n")));
    }
    // Each library a program links itself (its NEEDED entries; what those link in turn comes
    // with their packages), by the package that holds it.
    std::set<std::string> needed;
    for (const char* name : kPrograms) {
        fs::path exe = fs::path(BUILD_DIR) / (std::string(name) == "win16rc" ? "host" : "bin") / name;
        std::set<std::string> sonames;
        std::istringstream dynamic(output_of("readelf -d " + shell_quoted(exe) +
                                             " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'"));
        for (std::string soname; std::getline(dynamic, soname);)
            sonames.insert(soname);
        EXPECT_FALSE(sonames.empty()) << name;
        std::istringstream libs(output_of("ldd " + shell_quoted(exe) + " | awk '$2 == \"=>\" && $3 ~ /^\\// {print $1, $3}'"));
        for (std::string soname, lib; libs >> soname >> lib;) {
            if (!sonames.count(soname))
                continue;
            std::string real = fs::canonical(lib).string();
            std::string owner = output_of("dpkg -S " + shell_quoted(lib) + " 2>/dev/null || dpkg -S " + shell_quoted(real) +
                                          " 2>/dev/null || dpkg -S " + shell_quoted("/usr" + real) + " 2>/dev/null");
            owner = owner.substr(0, owner.find(':'));
            EXPECT_FALSE(owner.empty()) << lib << " belongs to no package";
            if (!owner.empty())
                needed.insert(owner);
        }
    }
    ASSERT_FALSE(needed.empty());
    for (const std::string& package : needed)
        EXPECT_TRUE(listed.count(package)) << package << " is not in Depends: " << depends;
    EXPECT_EQ(output_of("dpkg-deb -f " + shell_quoted(deb) + " Recommends"), "openssh-client\n");
}

} // namespace
