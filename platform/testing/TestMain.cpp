// The main of every test program: each test process gets a home and a prefix of its own in a
// temporary directory, so that no test reads or writes the user's ~/.win16 or home, and removes
// them (and the desktop's runtime directory, once its programs have gone) when it ends.
#include "win16/core/Prefix.h"
#include "win16/core/RuntimeDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The temporary home of this test process, and the process that made it: a test that ends its
// process by exit() (a death test, a program's own ending) skips the end of main, and a forked
// child that exits must not take its parent's home along.
std::string g_home_dir;
pid_t g_home_owner = 0;

void remove_home_at_exit()
{
    if (getpid() != g_home_owner)
        return;
    std::error_code ec;
    fs::remove_all(g_home_dir, ec);
}

} // namespace

int main(int argc, char** argv)
{
    // Before any test environment or fixture runs, so that theirs (a TempPrefix) come on top.
    std::string tmpl = (fs::temp_directory_path() / "win16-test-home-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path dir = tmpl;
    g_home_dir = tmpl;
    g_home_owner = getpid();
    std::atexit(remove_home_at_exit);
    std::error_code ec;
    fs::create_directories(dir / "home", ec);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("WIN16_PREFIX", (dir / "prefix").c_str(), 1);
    // The tests answer the boxes of headless programs through win16ctl; a test of what a box
    // nobody answers does sets it back for its program.
    setenv("WIN16_HEADLESS_BOXES", "wait", 1);

    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();

    win16::leave_runtime_dir(win16::Prefix::runtime_dir_for(dir / "prefix"));
    return result; // the home goes at exit
}
