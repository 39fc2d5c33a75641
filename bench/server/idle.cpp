// The CPU time of a running ferretsv: idle for a while with no search (60 seconds unless given),
// then for 10 seconds while it searches a directory (paced, one chunk per 500 ms, unless the
// server's switch is given, e.g. /fast).
//
//   bench_ferret_idle [IDLE_SECONDS] [SWITCH]   (WIN16_BIN_DIR names the folder of ferretsv and dde)
#include "win16/testing/TempPrefix.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::program;

static double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14)
            utime = std::stoul(f);
        if (i == 15) {
            stime = std::stoul(f);
            break;
        }
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

int main(int argc, char** argv)
{
    int nIdle = argc > 1 ? std::atoi(argv[1]) : 60;
    std::vector<std::string> args;
    if (argc > 2)
        args.push_back(argv[2]);
    win16::testing::TempPrefix prefix;
    auto drive = prefix.scratch("drive");
    for (int i = 0; i < 200; ++i)
        prefix.write_file(drive / "D" / ("F" + std::to_string(i) + ".TXT"), std::string(20000, 'x') + "needle");
    setenv("WIN16_DRIVES", ("C=" + drive.string()).c_str(), 1);
    setenv("WIN16_UI", "headless", 1);

    Child server(program("ferretsv"), args);
    for (int i = 0; i < 200; ++i) {
        auto r = win16::testing::run(program("dde"), {"request", "Ferret Server", "System", "Status"}, "", 5s);
        if (r.exit_code == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    double c0 = CpuSeconds(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(nIdle));
    double c1 = CpuSeconds(server.pid());
    std::printf("idle %d s: %.3f s of CPU, %.3f%% of a core\n", nIdle, c1 - c0, 100.0 * (c1 - c0) / nIdle);

    // The script ends after its wait: its standard input is closed behind it, so the phase
    // lasts the wait and not the time-out of the client.
    Child client(program("dde"), {"run", "Ferret Server", "Search"});
    client.write_stdin("poke Configure 0 0 C:\\D\nadvstart Find\npoke Find needle\nwait 1000 10\n");
    client.close_stdin();
    auto t0 = std::chrono::steady_clock::now();
    double c2 = CpuSeconds(server.pid());
    auto r = client.wait(30s);
    double c3 = CpuSeconds(server.pid());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t nNames = 0;
    for (size_t pos = 0; (pos = client.out().find("advdata", pos)) != std::string::npos; ++pos)
        ++nNames;
    std::printf("searching %.1f s: %.3f s of CPU, %.3f%% of a core, %zu names delivered (%.1f per second)%s\n", seconds,
                c3 - c2, 100.0 * (c3 - c2) / seconds, nNames, nNames / seconds,
                r.timed_out ? " (the client timed out)" : "");
    server.kill(15);
    return 0;
}
